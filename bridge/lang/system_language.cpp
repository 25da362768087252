// The system default language of a Linux process, as a Windows language id.

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/lang/language.h"

namespace {

constexpr uint16_t kSubDefault = 1;

struct LanguageCode {
  std::string_view iso639;
  uint16_t primary;
};

// ISO 639-1 codes of the languages the table knows, with their Windows primary language ids.
constexpr LanguageCode kLanguageCodes[] = {
    {"ar", 0x01}, {"bg", 0x02}, {"cs", 0x05}, {"da", 0x06}, {"de", 0x07}, {"el", 0x08},
    {"en", 0x09}, {"es", 0x0A}, {"fi", 0x0B}, {"fr", 0x0C}, {"he", 0x0D}, {"iw", 0x0D},
    {"hu", 0x0E}, {"it", 0x10}, {"ja", 0x11}, {"ko", 0x12}, {"nl", 0x13}, {"nb", 0x14},
    {"nn", 0x14}, {"no", 0x14}, {"pl", 0x15}, {"pt", 0x16}, {"ro", 0x18}, {"ru", 0x19},
    {"hr", 0x1A}, {"sr", 0x1A}, {"sk", 0x1B}, {"sv", 0x1D}, {"th", 0x1E}, {"tr", 0x1F},
    {"id", 0x21}, {"uk", 0x22}, {"sl", 0x24}, {"lt", 0x27}, {"fa", 0x29}, {"vi", 0x2A},
    {"hi", 0x39}, {"zh", 0x04},
};

// A missing or unlisted region counts as simplified, so plain "zh" gives 2.
uint16_t ChineseSubLanguage(std::string_view region) {
  if (region == "TW") return 1;  // traditional
  if (region == "CN") return 2;  // simplified
  if (region == "HK") return 3;
  if (region == "SG") return 4;
  if (region == "MO") return 5;
  return 2;
}

// The first variable that is set and not empty wins, in the order listed; an empty one counts as
// unset. "C" matches no language code and so ends up as English.
std::string_view LocaleName() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return value;
  }
  return "C";
}

std::optional<uint16_t> ParseLanguageIdOverride() {
  const char* text = std::getenv("QB_LANGID");
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  // Base 0 lets strtoul read the prefix: "0x404" and "1028" give the same id, and a leading 0
  // means octal.
  unsigned long value = std::strtoul(text, &end, 0);
  // Text without digits, trailing characters or a value beyond 16 bits drops the override, and the
  // locale decides. Overflow and negative input such as "-1" come back as huge values and fail the
  // same range test.
  if (end == text || *end != '\0' || value > 0xFFFF) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

// Codes are compared exactly, in lower case. "de_DE.UTF-8" gives 0x07 with sub-language 1, that is
// 0x0407; "zh_TW" gives 0x0404. Outside Chinese the region is ignored, so "pt_BR" and "pt_PT" both
// give 0x0416.
uint16_t LanguageIdFromLocale(std::string_view locale) {
  // "ll_RR.codeset@modifier"
  std::string_view language = locale.substr(0, locale.find_first_of("_.@"));
  std::string_view region;
  if (auto underscore = locale.find('_'); underscore != std::string_view::npos) {
    region = locale.substr(underscore + 1);
    region = region.substr(0, region.find_first_of(".@"));
  }
  for (const auto& code : kLanguageCodes) {
    if (code.iso639 != language) continue;
    uint16_t sub = code.primary == 0x04 ? ChineseSubLanguage(region) : kSubDefault;
    return static_cast<uint16_t>(code.primary | (sub << 10));
  }
  return static_cast<uint16_t>(0x09 | (kSubDefault << 10));  // English (United States)
}

uint16_t SystemDefaultLanguageId() {
  if (auto forced = ParseLanguageIdOverride()) return *forced;
  return LanguageIdFromLocale(LocaleName());
}
