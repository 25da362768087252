/*
 * Looks for faults in a patch profile and its payload and returns them as messages, an empty list
 * meaning that none were found. CheckProfile works on the profile alone, asking the parsed
 * document which keys are present and PatchProfile what they amount to. CheckPayload loads the
 * same profile, lists a folder or a ZIP file into one vector of PayloadEntry, and compares those
 * names with what the profile expects. Both listers fill the same structure, so the comparison
 * does not care which kind of payload it was given. No state is kept between calls.
 */
#include "tools/refitter-pack/patch_check.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/ini_document.h"
#include "refitter/patch_profile.h"
#include "refitter/version_check.h"

namespace refitpack {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInfo = "Info";
constexpr std::size_t kMaxListedEntries = 10;

// An empty file gives an empty string, not nullopt: inserting nothing marks the output stream as
// failed, while only the input stream is checked for a read error.
std::optional<std::string> ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// Compares section names without regard to case or to blanks inside the brackets, so "  [ info ]
// x" matches "Info". Text after the closing bracket is ignored, and a line without one is no
// section.
bool HasSection(std::string_view text, std::string_view wanted) {
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    std::size_t begin = line.find_first_not_of(" \t\r");
    if (begin == std::string::npos || line[begin] != '[') continue;
    std::size_t end = line.find(']', begin);
    if (end == std::string::npos) continue;
    std::string name = line.substr(begin + 1, end - begin - 1);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.erase(name.begin());
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    if (name.size() == wanted.size() &&
        std::equal(name.begin(), name.end(), wanted.begin(), [](char a, char b) {
          // tolower is undefined for negative values other than EOF, so bytes above 127 must
          // become unsigned char first.
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return true;
  }
  return false;
}

// Accepts one optional sign and then at least one digit: "-5" passes, while "+" and an empty text
// do not. The size of the number is not checked.
bool IsInteger(std::string_view text) {
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The name must be a single path component, because it is compared with the part of an entry's
// name before the first slash and is put in front of the paths built in CheckPayload.
bool IsFolderName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string_view::npos &&
         name.size() <= refitter::kMaxProfileChars;
}

// The profile as the program reads it, and whether each [Info] key is there at all.
struct Profile {
  platform::IniDocument document;
  refitter::PatchProfile values;
  // Tells a missing key from one that is present with the default value, which the parsed values
  // alone cannot show.
  bool Has(std::string_view key) const { return document.Lookup(kInfo, key).has_value(); }
};

// The file's text is parsed twice, once for looking up raw keys and once into typed values, so
// both halves of a Profile come from the same read.
std::optional<Profile> LoadProfile(const fs::path& file) {
  auto text = ReadText(file);
  if (!text) return std::nullopt;
  return Profile{platform::IniDocument::Parse(*text), refitter::ReadPatchProfile(refitter::ProfileText(*text))};
}

// Where the payload's files lie and whether each may run.
struct PayloadEntry {
  std::string name;  // with forward slashes, relative to the payload
  bool executable = false;
};

std::optional<std::string> ListFolder(const fs::path& folder, std::vector<PayloadEntry>& entries) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().lexically_relative(folder).generic_string();
    // Anything directly in the payload is listed, so an empty top folder and stray folders are
    // seen too; further down only regular files count. A payload holding App/bin/run gives "App/"
    // and "App/bin/run", but no entry for App/bin.
    if (it.depth() == 0 || it->is_regular_file(ec)) {
      struct stat st{};
      // stat follows symbolic links, so the mode is that of the target. One execute bit, whether
      // for owner, group or others, is enough.
      bool executable = ::stat(it->path().c_str(), &st) == 0 && (st.st_mode & 0111) != 0;
      entries.push_back({name + (it->is_directory(ec) ? "/" : ""), executable});
    }
  }
  if (ec) return "cannot read " + folder.string() + ": " + ec.message();
  return std::nullopt;
}

std::optional<std::string> ListZip(const fs::path& zipFile, std::vector<PayloadEntry>& entries) {
  int error = 0;
  // The archive is only read, so the deleter is zip_discard, which frees the handle without
  // writing anything. ZIP_CHECKCONS makes opening fail on an archive whose records contradict each
  // other.
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(zip_open(zipFile.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error),
                                                        &zip_discard);
  if (!archive) {
    zip_error_t reason;
    zip_error_init_with_code(&reason, error);
    // The message belongs to reason, so it must be copied before zip_error_fini releases it.
    std::string text = zip_error_strerror(&reason);
    zip_error_fini(&reason);
    return zipFile.string() + " is neither a folder nor a readable ZIP file: " + text;
  }
  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(archive.get(), index, 0);
    if (name == nullptr) return zipFile.string() + ": entry " + std::to_string(i) + " cannot be read";
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    // For entries made on Unix the upper 16 bits of the attributes hold the file mode: 0100755 is
    // stored as 0x81ED in that half, and 0111 picks out its execute bits. An entry from another
    // system has no such mode and counts as not executable.
    bool executable = zip_file_get_external_attributes(archive.get(), index, 0, &system, &attributes) == 0 &&
                      system == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0111) != 0;
    std::string stored = name;
    for (char& c : stored)
      if (c == '\\') c = '/';
    entries.push_back({stored, executable});
  }
  return std::nullopt;
}

}  // namespace

// Cuts off one part per round and succeeds at the part that no dot follows. "1.2." fails because
// the part after the last dot is empty, and "1.2.3.4.5" fails when the count reaches five.
bool IsVersionNumber(std::string_view text) {
  int parts = 0;
  while (true) {
    std::size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    // The limit of five digits keeps stoul from overflowing and throwing. "70000" passes here and
    // fails the range check on the next line; "000001" fails here because of its length.
    if (part.empty() || part.size() > 5 || part.find_first_not_of("0123456789") != std::string_view::npos) return false;
    if (std::stoul(std::string(part)) > 65535 || ++parts > 4) return false;
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

std::vector<std::string> CheckProfile(const fs::path& file) {
  auto text = ReadText(file);
  if (!text) return {"cannot read " + file.string()};
  std::vector<std::string> faults;
  auto fault = [&](const std::string& what) { faults.push_back(file.string() + ": " + what); };
  // Without the section every key would be missing, so one fault is reported in place of a string
  // of them.
  if (!HasSection(*text, kInfo)) {
    fault("no [Info] section: the patch would look for nothing");
    return faults;
  }
  auto profile = LoadProfile(file);
  const refitter::PatchProfile& p = profile->values;

  if (!profile->Has("ZipName")) fault("[Info] ZipName is missing: the payload's top folder must be named by it");
  else if (!IsFolderName(p.zipName)) fault("[Info] ZipName \"" + p.zipName + "\" is not a folder name");

  const bool allMode = p.fileName == "ALL";
  if (!profile->Has("FileName")) fault("[Info] FileName is missing");
  // Path may be absent for two values of FileName: "ALL" and the one program named here.
  if (!profile->Has("Path") && !allMode && p.fileName != "QenStowage.exe")
    fault("[Info] Path is missing: the install folder cannot be found");
  if (p.isReg != 0 && !profile->Has("RegKey")) fault("[Info] IsReg is set but RegKey is missing");
  if (p.path.find(".ini") != std::string::npos && !(profile->Has("AppName") && profile->Has("KeyName")))
    fault("[Info] Path names an INI file but AppName or KeyName is missing");

  // These keys are looked up as raw text, because the typed values are already numbers and no
  // longer show what was written. An absent key is no fault here.
  for (const char* key : {"IsReg", "IsCheckVer"}) {
    auto value = profile->document.Lookup(kInfo, key);
    if (value && !IsInteger(*value)) fault(std::string("[Info] ") + key + " \"" + *value + "\" is not a number");
  }
  if (p.isCheckVer != 0 && !allMode && !profile->Has("CheckVersion"))
    fault("[Info] IsCheckVer is on (it is unless set to 0) but CheckVersion is missing: no installation would pass");
  if (profile->Has("CheckVersion")) {
    auto alternatives = refitter::VersionAlternatives(p.checkVersion);
    if (alternatives.empty()) fault("[Info] CheckVersion is empty: no installation would pass");
    // An empty alternative gets its own message, since it lets too much through, while a malformed
    // one is simply not a version.
    for (std::string_view alternative : alternatives) {
      if (alternative.empty())
        fault("[Info] CheckVersion \"" + p.checkVersion + "\" ends in an empty alternative, which every installation passes");
      else if (!IsVersionNumber(alternative))
        fault("[Info] CheckVersion alternative \"" + std::string(alternative) + "\" is not a version of digits and dots");
    }
  }
  return faults;
}

// A profile or payload that cannot be read ends the check with that single message. Otherwise the
// faults are gathered in order: the missing top folder, entries outside it, then the programs to
// run.
std::vector<std::string> CheckPayload(const fs::path& profileFile, const fs::path& payload) {
  auto profile = LoadProfile(profileFile);
  if (!profile) return {"cannot read " + profileFile.string()};
  const std::string& zipName = profile->values.zipName;

  std::vector<PayloadEntry> entries;
  std::error_code ec;
  std::optional<std::string> unreadable;
  if (fs::is_directory(payload, ec)) unreadable = ListFolder(payload, entries);
  else if (fs::is_regular_file(payload, ec)) unreadable = ListZip(payload, entries);
  else unreadable = "no such payload: " + payload.string();
  if (unreadable) return {*unreadable};
  // Every path expected below starts with this name, so without a usable one there is nothing to
  // compare.
  if (!profile->Has("ZipName") || !IsFolderName(zipName)) return {};  // CheckProfile says so

  std::vector<std::string> faults;
  std::vector<std::string> outside;
  bool topFolder = false;
  for (const PayloadEntry& entry : entries) {
    // "App/bin/run" gives "App". A name without a slash, such as "readme.txt", is taken whole,
    // since substr accepts npos as a length.
    std::string top = entry.name.substr(0, entry.name.find('/'));
    if (top == zipName) topFolder = true;
    else outside.push_back(entry.name);
  }
  if (!topFolder) faults.push_back(payload.string() + ": there is no top folder \"" + zipName + "\" (the profile's ZipName)");
  if (!outside.empty()) {
    std::string list;
    // With 12 entries outside, ten are named and " and 2 more" follows, which keeps the message
    // readable for a large payload.
    for (std::size_t i = 0; i < outside.size() && i < kMaxListedEntries; ++i) list += (i ? ", " : "") + outside[i];
    if (outside.size() > kMaxListedEntries) list += " and " + std::to_string(outside.size() - kMaxListedEntries) + " more";
    faults.push_back(payload.string() + ": the top folder must be the profile's ZipName \"" + zipName +
                     "\", but these lie outside it and would never be installed: " + list);
  }
  const auto& posRun = profile->values.posRun;
  for (std::size_t n = 0; n < posRun.size(); ++n) {
    // Entries with fileSource 1 are not looked for in the payload.
    if (posRun[n].fileSource == 1) continue;
    // The number in the path is the entry's index in posRun, counted from 0. For ZipName App,
    // index 0 and filePos tools\run the name is App/PosRunExe/0/tools/run. Backslashes are turned
    // because the listed names use forward slashes, and the match is exact, including case.
    std::string name = zipName + "/PosRunExe/" + std::to_string(n) + "/" + posRun[n].filePos;
    for (char& c : name)
      if (c == '\\') c = '/';
    auto it = std::find_if(entries.begin(), entries.end(), [&](const PayloadEntry& e) { return e.name == name; });
    if (it == entries.end()) faults.push_back(payload.string() + ": [PosRun" + std::to_string(n) + "] runs " + name + ", which is not in the payload");
    else if (!it->executable) faults.push_back(payload.string() + ": " + name + " of [PosRun" + std::to_string(n) + "] is not executable");
  }
  return faults;
}

}  // namespace refitpack
