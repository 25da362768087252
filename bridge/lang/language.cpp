/*
 * Picks the display language from a Windows language id and answers text lookups from a parsed XML
 * document, with built-in English as the last resort. The constructor decides first from a fixed
 * table; if the primary language is not listed there, a successful load decides again from the
 * extra languages the file describes. An override from the profile file is applied last and beats
 * both. Parsing changes the document and the loaded flag without the lookup lock, so loading has
 * to be over before other threads look texts up.
 */
#include "bridge/lang/language.h"

#include <pugixml.hpp>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>

#include "bridge/lang/english_texts.h"
#include "platform/folders.h"
#include "platform/profile.h"
#include "platform/trace.h"

namespace {

// Language files are a few hundred kilobytes; anything far larger is not one.
constexpr std::size_t kMaxLanguageFileBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxOverrideChars = 127;

struct BuiltInLanguage {
  uint16_t primary;
  const char* languageId;
};

// Index = position in the built-in table. Chinese is resolved by its sub-language below.
constexpr BuiltInLanguage kBuiltIn[] = {
    {0x09, "EN"},  {0x04, "SC"},  {0x04, "TC"},  {0x0C, "FRA"}, {0x07, "GEM"}, {0x11, "JPN"},
    {0x15, "POL"}, {0x16, "PTU"}, {0x19, "RUS"}, {0x0A, "SPN"}, {0x12, "EN"},  {0x01, "ARB"},
    {0x0D, "HEB"}, {0x0E, "HUN"}, {0x10, "ITA"}, {0x05, "CZH"}, {0x06, "DAN"}, {0x1E, "TAI"},
    {0x13, "NLD"}, {0x1A, "SRL"}, {0x29, "PRS"},
};
constexpr int kCzechSlovakIndex = 15;

// The built-in index for a system language, or -1 when the primary language is not listed.
int BuiltInIndexFor(uint16_t primary, uint16_t sub) {
  // Chinese is told apart by sub-language: 2 and 4 give index 1 (SC), 1 and 3 give index 2 (TC),
  // and other values fall back to English.
  if (primary == 0x04) {
    if (sub == 2 || sub == 4) return 1;
    if (sub == 1 || sub == 3) return 2;
    return 0;
  }
  // 0x1B has no row of its own and shares the CZH row at index 15, so this constant must follow if
  // rows are inserted before it.
  if (primary == 0x1B) return kCzechSlovakIndex;
  // The search starts at 3 because rows 0 to 2 are decided by the tests around it.
  for (int i = 3; i < static_cast<int>(std::size(kBuiltIn)); ++i) {
    if (kBuiltIn[i].primary == primary) return i;
  }
  return primary == 0x09 ? 0 : -1;
}

std::string Cut(std::string text, std::size_t maxChars) {
  if (text.size() > maxChars) text.resize(maxChars);
  return text;
}

// Not owned here: whoever sets the pointer keeps the object alive until no LoadText call can still
// be using it.
std::atomic<CLanguage*> g_language{nullptr};

}  // namespace

CLanguage::CLanguage(uint16_t systemLanguageId)
    : m_systemLanguageId(systemLanguageId), m_document(std::make_unique<pugi::xml_document>()) {
  // For example 0x0407 splits into primary 0x07 and sub-language 1, which gives index 4 and "GEM".
  const uint16_t primary = systemLanguageId & 0x3FF;
  const uint16_t sub = static_cast<uint16_t>(systemLanguageId >> 10);
  int index = BuiltInIndexFor(primary, sub);
  // An unlisted language starts as English at index 0 and is looked for in the file's extra table
  // once the file has parsed.
  m_useExtraTable = index < 0;
  m_builtInIndex = index < 0 ? 0 : index;
  m_languageId = kBuiltIn[m_builtInIndex].languageId;
}

CLanguage::~CLanguage() = default;

bool CLanguage::Load(const std::filesystem::path& file) {
  // Only a successful load sets the flag, so a failed one may be tried again.
  if (m_loaded) return true;
  std::ifstream in(file, std::ios::binary);
  std::string bytes;
  if (in) {
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (!in && !in.eof()) bytes.clear();
  if (bytes.empty() || bytes.size() > kMaxLanguageFileBytes) {
    platform::TraceF("Failed to load(%s) : %s", file.c_str(),
                     bytes.empty() ? "File was not found." : "File is too large.");
    return FinishLoad(false);
  }
  return LoadFromBuffer(bytes, file.string());
}

bool CLanguage::LoadFromBuffer(std::string_view xml, std::string_view traceName) {
  if (m_loaded) return true;
  pugi::xml_parse_result result = m_document->load_buffer(xml.data(), xml.size());
  if (!result) {
    platform::TraceF("Failed to load(%.*s) : %s", static_cast<int>(traceName.size()),
                     traceName.data(), result.description());
    // A failed parse can leave part of a tree behind, so the document is emptied.
    m_document->reset();
    return FinishLoad(false);
  }
  return FinishLoad(true);
}

bool CLanguage::FinishLoad(bool parsed) {
  if (parsed) {
    if (m_useExtraTable) ChooseFromExtraTable();
    m_loaded = true;
  }
  // "NONE" is both the default for a missing entry and the value that means no override. The
  // override is read after a failed load too; LanguageId then reports it, while Lookup still gives
  // built-in English.
  std::string override = Cut(platform::GetPrivateProfileString(
                                 "General", "Lang", "NONE", platform::WindowsFolder() / "VERERIZO.INI"),
                             kMaxOverrideChars);
  if (override != "NONE") {
    std::lock_guard lock(m_lookupLock);
    m_languageId = override;
  }
  return parsed;
}

void CLanguage::ChooseFromExtraTable() {
  pugi::xml_node table = m_document->document_element().child("IDS_NEW_LANGUAGE");
  m_extra.clear();
  // Entries are numbered from 1 without gaps: the first missing LAN_NAME_n ends the list, whatever
  // follows it.
  for (int n = 1; m_extra.size() < kMaxExtraLanguages; ++n) {
    const std::string suffix = std::to_string(n);
    pugi::xml_node name = table.child(("LAN_NAME_" + suffix).c_str());
    if (!name) break;
    ExtraLanguage entry;
    entry.displayName = Cut(name.text().get(), 15);
    entry.primaryId = table.child(("LAN_OS_PRIID_" + suffix).c_str()).text().as_int();
    entry.subId = table.child(("LAN_OS_SUBID_" + suffix).c_str()).text().as_int();
    entry.languageId = Cut(table.child(("LAN_XMLID_" + suffix).c_str()).text().get(), 5);
    entry.fontName = Cut(table.child(("LAN_FONT_" + suffix).c_str()).text().get(), 17);
    entry.rightToLeft = table.child(("LAN_RIGHTLEFT_" + suffix).c_str()).text().as_int();
    m_extra.push_back(std::move(entry));
  }
  if (m_extra.empty()) return;

  const int32_t primary = m_systemLanguageId & 0x3FF;
  const int32_t sub = m_systemLanguageId >> 10;
  // With a table present but no matching entry the language is English. The first match wins, so
  // an entry with sub-language 0 hides more specific ones listed after it. For 0x041D the entry
  // needs primary id 29 and sub-language 0 or 1.
  m_languageId = "EN";
  for (const auto& entry : m_extra) {
    if (entry.primaryId == primary && (entry.subId == 0 || entry.subId == sub)) {
      m_languageId = entry.languageId;
      break;
    }
  }
}

std::string CLanguage::Lookup(std::string_view key) const {
  std::lock_guard lock(m_lookupLock);
  if (m_loaded) {
    // The key is copied because pugixml wants a NUL-terminated name, which a string_view does not
    // promise.
    pugi::xml_node entry = m_document->document_element().child(std::string(key).c_str());
    const char* text = entry.child(m_languageId.c_str()).text().get();
    // A missing node yields an empty string and not a null pointer, so a missing key, a missing
    // translation and an empty one all fall through to the next source.
    if (*text != '\0') return text;
    text = entry.child("EN").text().get();
    if (*text != '\0') return text;
  }
  return std::string(BuiltInEnglishText(key));
}

std::string CLanguage::LanguageId() const {
  std::lock_guard lock(m_lookupLock);
  return m_languageId;
}

void SetTheLanguage(CLanguage* language) { g_language.store(language); }

std::string LoadText(std::string_view key) {
  CLanguage* language = g_language.load();
  return language == nullptr ? std::string(BuiltInEnglishText(key)) : language->Lookup(key);
}
