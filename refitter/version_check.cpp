/*
 * Decides whether an installed version is one a patch accepts. VersionAccepted reduces the file's
 * version text to four numbers once, then formats them anew for each alternative with as many
 * parts as that alternative calls for, and compares the two as text. The first match ends the
 * search.
 */
#include "refitter/version_check.h"

#include <algorithm>
#include <cstdio>

#include "platform/file_version.h"
#include "platform/text_encoding.h"
#include "refitter/patch_profile.h"

namespace refitter {
namespace {

bool IsSeparator(char c) { return c == ' ' || c == 'o' || c == 'r'; }

int AtoiPart(std::string_view text) {
  long long value = LeadingInteger(text);
  return static_cast<int>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
}

std::string Installed(const std::array<int, 4>& c, std::size_t dots) {
  // Four ints of at most 11 characters, three dots and the NUL need 48, so nothing is cut.
  char text[64];
  if (dots >= 3) std::snprintf(text, sizeof(text), "%d.%d.%d.%d", c[0], c[1], c[2], c[3]);
  else if (dots == 2) std::snprintf(text, sizeof(text), "%d.%d.%d", c[0], c[1], c[2]);
  else if (dots == 1) std::snprintf(text, sizeof(text), "%d.%d", c[0], c[1]);
  else std::snprintf(text, sizeof(text), "%d", c[0]);
  return text;
}

}  // namespace

std::string GetFileVersionString(const std::filesystem::path& program) {
  return std::string(platform::Utf8Prefix(platform::FileVersionText(program), kMaxProfileChars));
}

std::array<int, 4> VersionComponents(std::string_view text) {
  std::string compact;
  for (char c : text)
    if (c != ' ') compact.push_back(c);
  // One comma anywhere makes the comma the separator; parts beyond the fourth are ignored.
  char separator = compact.find(',') != std::string::npos ? ',' : '.';
  std::array<int, 4> parts{};
  std::string_view rest(compact);
  for (std::size_t i = 0; i < parts.size() && !rest.empty(); ++i) {
    std::size_t end = rest.find(separator);
    parts[i] = AtoiPart(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return parts;
}

std::vector<std::string_view> VersionAlternatives(std::string_view checkVersion) {
  std::vector<std::string_view> pieces;
  if (checkVersion.empty()) return pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t run = start;
    while (run < checkVersion.size() && !IsSeparator(checkVersion[run])) ++run;
    // "18.4 or 19.0" gives "18.4" and "19.0", the run " or " counting as one separator.
    pieces.push_back(checkVersion.substr(start, run - start));
    if (run == checkVersion.size()) return pieces;
    while (run < checkVersion.size() && IsSeparator(checkVersion[run])) ++run;
    start = run;
  }
}

bool VersionAccepted(std::string_view fileVersionText, std::string_view checkVersion) {
  auto components = VersionComponents(fileVersionText);
  for (std::string_view alternative : VersionAlternatives(checkVersion)) {
    std::string installed = Installed(components, static_cast<std::size_t>(std::count(alternative.begin(), alternative.end(), '.')));
    std::string_view longer = alternative, shorter = installed;
    if (installed.size() > alternative.size()) std::swap(longer, shorter);
    if (longer.find(shorter) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace refitter
