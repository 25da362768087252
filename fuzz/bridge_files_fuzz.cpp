// The bridge's own data files from any bytes: ZELBridge.dat (both versions) and the language
// file. Input: one byte choosing the file, then its bytes. Checks that a link file read back
// after a save holds what was read, and that lookups of a parsed language file never fail.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "bridge/config/link_store.h"
#include "bridge/lang/language.h"
#include "fuzz/fuzz_target.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

const PasswordProtector& Protector() {
  static const uint8_t key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                  17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  static const PasswordProtector protector = PasswordProtector::FromKey(key);
  return protector;
}

void LinkStore(std::span<const uint8_t> bytes) {
  auto parsed = ParseLinkStore(bytes, &Protector());
  if (!parsed) return;
  std::vector<const tagZELClientData*> records;
  for (const auto& record : parsed->records) records.push_back(&record);
  auto saved = SerializeLinkStore(records, Protector());
  Require(saved.has_value());
  auto again = ParseLinkStore(*saved, &Protector());
  Require(again && again->unreadablePasswords == 0 && again->records.size() == records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    // A password field always ends with its NUL once stored.
    tagZELClientData expected = *records[i];
    expected.szStationPassword[sizeof(expected.szStationPassword) - 1] = '\0';
    expected.szDevicePassword[sizeof(expected.szDevicePassword) - 1] = '\0';
    Require(std::memcmp(&again->records[i], &expected, sizeof(expected)) == 0);
  }
}

void LanguageFile(std::string_view bytes) {
  for (uint16_t languageId : {uint16_t{0x0409}, uint16_t{0x0427}}) {
    CLanguage language(languageId);
    if (!language.LoadFromBuffer(bytes, "fuzz")) continue;
    for (const char* key : {"IDS_APP_TITLE", "IDS_NEW_LANGUAGE", "LAN_NAME_1", ""}) {
      language.Lookup(key);
    }
    Require(language.ExtraLanguages().size() <= CLanguage::kMaxExtraLanguages);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> bytes(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    LinkStore(bytes);
  } else {
    LanguageFile(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  return 0;
}
