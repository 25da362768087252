#pragma once
// ZELBridge.dat: a 64-byte header followed by the link records.
//
// Version 1000 files hold 576-byte records with the passwords in clear; they are still read.
// Version 1001 files, which the bridge writes, hold each record with its two password fields
// zeroed, followed by the two fields protected for this machine (password_protection.h).
// A save writes a new file and renames it over the old one, so an interrupted save never
// leaves a half-written file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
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

struct ParsedLinkStore {
  int32_t version = 0;
  std::vector<tagZELClientData> records;  // in file order; a later duplicate key wins on insert
  int unreadablePasswords = 0;            // protected fields this machine could not open
};

// Pure reading of the file's bytes. Nothing (nullopt) for a short file, a foreign magic or
// another version; records that do not fit wholly are left out. Without a protector, protected
// passwords read as empty and count as unreadable.
std::optional<ParsedLinkStore> ParseLinkStore(std::span<const uint8_t> bytes,
                                              const PasswordProtector* protector);

// The bytes of a version-1001 file; nothing when a field cannot be protected.
std::optional<std::vector<uint8_t>> SerializeLinkStore(
    std::span<const tagZELClientData* const> records, const PasswordProtector& protector);

// Loads the file; the key file lives beside it. False when there is no usable file.
bool LoadLinkStore(const std::filesystem::path& file, std::vector<tagZELClientData>& records);

struct LinkStoreSaveResult {
  bool ok = false;
  std::string error;  // the system's message, for the message box
};

// Saves the records; with none, deletes the file.
LinkStoreSaveResult SaveLinkStore(const std::filesystem::path& file,
                                  std::span<const tagZELClientData* const> records);
