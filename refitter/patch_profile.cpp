/*
 * Reads a patch's INI settings into a plain PatchProfile. ReadPatchProfile asks a ProfileSource
 * for one key after another, so the answers may come from a file through the platform's profile
 * calls or from text parsed once in memory; both sources cut strings to the same length. An absent
 * key takes the default passed with the request, and NONE doubles as the end mark of the numbered
 * lists. LeadingInteger stands apart and turns text into a number without overflow.
 */
#include "refitter/patch_profile.h"

#include <climits>
#include <string>

#include "platform/ini_document.h"
#include "platform/profile.h"
#include "platform/text_encoding.h"

namespace refitter {
namespace {

constexpr std::string_view kInfo = "Info";

std::string Numbered(std::string_view key, int n) { return std::string(key) + std::to_string(n); }

}  // namespace

std::string ProfileFile::String(std::string_view section, std::string_view key, std::string_view def) const {
  std::string value = platform::GetPrivateProfileString(section, key, def, m_file);
  return std::string(platform::Utf8Prefix(value, kMaxProfileChars));
}

int ProfileFile::Int(std::string_view section, std::string_view key, int def) const {
  return platform::GetPrivateProfileInt(section, key, def, m_file);
}

ProfileText::ProfileText(std::string_view bytes)
    : m_document(std::make_unique<platform::IniDocument>(platform::IniDocument::Parse(bytes))) {}

// Defined here, where IniDocument is complete: the header only declares it, and unique_ptr cannot
// delete an incomplete type.
ProfileText::~ProfileText() = default;

std::string ProfileText::String(std::string_view section, std::string_view key, std::string_view def) const {
  std::string value = m_document->Lookup(section, key).value_or(std::string(def));
  return std::string(platform::Utf8Prefix(value, kMaxProfileChars));
}

int ProfileText::Int(std::string_view section, std::string_view key, int def) const {
  auto value = m_document->Lookup(section, key);
  return value ? platform::ParseProfileInt(*value) : def;
}

PatchProfile ReadPatchProfile(const ProfileSource& source) {
  PatchProfile p;
  p.caption = source.String(kInfo, "Caption", kNone);
  p.path = source.String(kInfo, "Path", kNone);
  p.regKey = source.String(kInfo, "RegKey", kNone);
  p.isReg = source.Int(kInfo, "IsReg", 0);
  p.fileName = source.String(kInfo, "FileName", kNone);
  p.isCheckVer = source.Int(kInfo, "IsCheckVer", 1);
  p.checkVersion = source.String(kInfo, "CheckVersion", kNone);
  p.zipName = source.String(kInfo, "ZipName", kNone);

  // A gap ends the list: with PosRun0 and PosRun2 but no PosRun1, only the first entry is read.
  for (int n = 0; n < kMaxListItems; ++n) {
    std::string section = Numbered("PosRun", n);
    std::string filePos = source.String(section, "FilePos", kNone);
    if (filePos == kNone) break;
    p.posRun.push_back({source.Int(section, "FileSource", 0), source.Int(section, "Order", 0), filePos});
  }
  for (int n = 0; n < kMaxListItems; ++n) {
    std::string dest = source.String(kInfo, Numbered("FloderDest", n), kNone);
    if (dest == kNone) break;
    p.folderDest.push_back(dest);
  }
  for (int n = 0; n < kMaxListItems; ++n) {
    std::string order = source.String(kInfo, Numbered("CmdOrder", n), kNone);
    if (order == kNone) break;
    p.cmdOrder.push_back(order);
    // A missing text is stored as NONE, so both lists keep the same length and an index means the
    // same command in each.
    p.cmdText.push_back(source.String(kInfo, Numbered("CmdText", n), kNone));
  }
  for (int n = 0; n < kMaxListItems; ++n) {
    std::string file = source.String(kInfo, Numbered("IniIniPath", n), kNone);
    if (file == kNone) break;
    p.iniPath.push_back(file);
    p.iniSection.push_back(source.String(kInfo, Numbered("IniSection", n), kNone));
    p.iniKeyName.push_back(source.String(kInfo, Numbered("IniKeyName", n), kNone));
    p.iniValues.push_back(source.String(kInfo, Numbered("IniValues", n), kNone));
  }
  return p;
}

long long LeadingInteger(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int digit = text[i] - '0';
    // Tests value * 10 + digit against the limit without computing it. At 922337203685477580 a
    // next digit 7 still fits, while 8 saturates; the lowest negative number comes out right this
    // way too.
    if (value > (LLONG_MAX - digit) / 10) return negative ? LLONG_MIN : LLONG_MAX;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

}  // namespace refitter
