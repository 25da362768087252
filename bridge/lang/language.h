#pragma once
// The language table: every text the bridge shows is looked up by its "IDS_" key in
// ZELBridge.xml, in the language chosen once at start-up, falling back to the file's English
// text, then to the English text built into the program (english_texts.h), and to an empty
// text only for a key the bridge does not use. Lookups may come from any thread; one lock
// serialises them.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pugi {
class xml_document;
}

// The system default language as a Windows language id: primary language in the low 10 bits,
// sub-language in the upper 6. Taken from LC_ALL, LC_MESSAGES or LANG; $QB_LANGID (decimal or
// 0x hexadecimal) overrides it for tests.
uint16_t SystemDefaultLanguageId();
// The language id of a locale name such as "de_DE.UTF-8"; English for unknown names.
uint16_t LanguageIdFromLocale(std::string_view locale);

class CLanguage {
 public:
  struct ExtraLanguage {
    std::string displayName;  // at most 15 characters
    int32_t primaryId = 0;
    int32_t subId = 0;        // 0 = any sub-language
    std::string languageId;   // at most 5 characters
    std::string fontName;     // at most 17 characters
    int32_t rightToLeft = 0;
  };
  static constexpr std::size_t kMaxExtraLanguages = 40;

  explicit CLanguage(uint16_t systemLanguageId = SystemDefaultLanguageId());
  virtual ~CLanguage();

  // Loads the file once; VERERIZO.INI [General] Lang in the Windows folder may override the
  // language. False when the file is missing or malformed (every lookup is then the built-in
  // English text).
  bool Load(const std::filesystem::path& file);
  // The same over the file's bytes, for tests and fuzzing; the override is applied likewise.
  bool LoadFromBuffer(std::string_view xml, std::string_view traceName);

  std::string Lookup(std::string_view key) const;

  std::string LanguageId() const;
  int BuiltInIndex() const { return m_builtInIndex; }
  bool UsesExtraTable() const { return m_useExtraTable; }
  const std::vector<ExtraLanguage>& ExtraLanguages() const { return m_extra; }

 private:
  bool FinishLoad(bool parsed);
  void ChooseFromExtraTable();

  uint16_t m_systemLanguageId;
  std::unique_ptr<pugi::xml_document> m_document;
  bool m_loaded = false;
  std::string m_languageId = "EN";
  int m_builtInIndex = 0;
  bool m_useExtraTable = false;
  std::vector<ExtraLanguage> m_extra;
  mutable std::mutex m_lookupLock;  // serialises every lookup
};

// The process-wide language object (set by the start-up, cleared at exit).
void SetTheLanguage(CLanguage* language);
// Text of the key in the process-wide table; the built-in English text without a table.
std::string LoadText(std::string_view key);
