#pragma once
// ZELBridge.dat: a 64-byte header followed by the link records.
//
// Version 1000 files hold 576-byte records with the passwords in clear; they are still read.
// Version 1001 files, which the bridge writes, hold each record with its two password fields
// zeroed, followed by the two fields protected for this machine (password_protection.h).
//
// Nothing stored is ever lost by a save:
// - a save writes a new file and renames it over the old one, under the data folder's lock,
//   and removes what interrupted saves left behind, so a kill at any instant leaves the old
//   file or the new one;
// - a protected password this machine cannot open (no key file, another machine id) is
//   written back as it was stored, as long as the record's field is still empty;
// - a file that exists but cannot be read is never replaced or deleted by a save.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "bridge/config/link_record.h"
#include "bridge/config/password_protection.h"

inline constexpr char kLinkStoreMagic[] = "@QenZEL_Bridge_Data@";
inline constexpr int32_t kLinkStoreVersionClear = 1000;
inline constexpr int32_t kLinkStoreVersionProtected = 1001;
inline constexpr std::size_t kLinkStoreHeaderSize = 64;
inline constexpr std::size_t kProtectedRecordSize =
    kLinkRecordSize + 2 * PasswordProtector::kBlockSize;
// Far beyond any real file (1000 links take 760 kB); bounds what a load reads into memory.
inline constexpr std::size_t kMaxLinkStoreBytes = 64 * 1024 * 1024;

struct LinkStoreHeader {
  char szMagic[32];
  int32_t nVersion;
  int32_t nCount;
  int32_t nRecordSize;
  uint8_t reserved[20];
};
static_assert(sizeof(LinkStoreHeader) == kLinkStoreHeaderSize);

// The protected fields of one record that could not be opened, as stored.
struct SealedPasswords {
  std::optional<PasswordProtector::Block> station;
  std::optional<PasswordProtector::Block> device;
};
// By record key; a later record of the same key replaces an earlier one, as in the record map.
using SealedPasswordMap = std::unordered_map<std::string, SealedPasswords>;

// True when the record still waits for a password that is stored but could not be opened.
bool NeedsPassword(const SealedPasswordMap& sealed, const tagZELClientData& record);

struct ParsedLinkStore {
  int32_t version = 0;
  int32_t countInHeader = 0;
  std::vector<tagZELClientData> records;  // in file order; a later duplicate key wins on insert
  SealedPasswordMap sealed;               // the fields this machine could not open
  int unreadablePasswords = 0;
  bool cut = false;  // fewer whole records than the header counts
};

// Why the header makes the file unusable ("shorter than its header", "foreign magic",
// "version 7", "negative record count"); empty when it is usable.
std::string LinkStoreHeaderFault(std::span<const uint8_t> bytes);

// Pure reading of the file's bytes. Nothing (nullopt) when the header is unusable; records
// that do not fit wholly are left out. Without a protector, protected passwords read as empty
// and are kept sealed.
[[nodiscard]] std::optional<ParsedLinkStore> ParseLinkStore(std::span<const uint8_t> bytes,
                                                            const PasswordProtector* protector);

// The bytes of a version-1001 file; nothing when a field cannot be protected. An empty
// password field of a record with a sealed block in `sealed` is written as that block.
[[nodiscard]] std::optional<std::vector<uint8_t>> SerializeLinkStore(
    std::span<const tagZELClientData* const> records, const PasswordProtector& protector,
    const SealedPasswordMap* sealed = nullptr);

enum class LinkStoreState {
  kMissing,     // no file: no links
  kEmpty,       // a file of no bytes: no links, nothing to keep
  kRead,        // every record counted in the header
  kCut,         // the whole records before the cut; the rest is lost
  kUnreadable,  // nothing usable: see reason
};

struct LinkStoreReading {
  LinkStoreState state = LinkStoreState::kMissing;
  std::string reason;  // kCut and kUnreadable: what is wrong
  std::vector<tagZELClientData> records;
  SealedPasswordMap sealed;
  int unreadablePasswords = 0;
  KeyFileStatus key;  // the key file beside it, when the file holds protected passwords
  std::vector<uint8_t> bytes;  // what was read, for a copy of a cut file
};

// Reads the file and the key file beside it; changes nothing.
LinkStoreReading ReadLinkStore(const std::filesystem::path& file);

// Loads the records (file order). False when there is no usable file; a cut file loads the
// records that fit wholly.
[[nodiscard]] bool LoadLinkStore(const std::filesystem::path& file, std::vector<tagZELClientData>& records);

struct LinkStoreSaveResult {
  bool ok = false;
  std::string error;  // the path and the system's message
};

// Saves the records; with none, deletes the file. Fails, leaving the file as it is, when the
// file on disk cannot be read or there is no usable key (see password_protection.h).
[[nodiscard]] LinkStoreSaveResult SaveLinkStore(const std::filesystem::path& file,
                                                std::span<const tagZELClientData* const> records);
