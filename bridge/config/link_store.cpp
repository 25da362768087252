/*
 * Turns link records into the bytes of the store file and back, keeping the passwords protected on
 * disk. A load reads the bytes, checks the header and parses the records, looking up a key only
 * for the protected version. A save takes the folder lock, reads the present file, obtains the
 * key, serializes and then replaces the file. Both directions share the sealed map: parsing puts
 * the blocks it could not open there, and serializing writes them back for fields that are still
 * empty.
 */
#include "bridge/config/link_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

#include "platform/file_replace.h"
#include "platform/unique_fd.h"

namespace {

// Gives 577 bytes: the field letter, then the 576-byte record. Protect and Unprotect have to be
// given the same bytes, and the letter makes them differ between the station and device blocks of
// one record.
std::vector<uint8_t> AdditionalData(const tagZELClientData& clearedRecord, char field) {
  std::vector<uint8_t> data(1 + sizeof(clearedRecord));
  data[0] = static_cast<uint8_t>(field);
  std::memcpy(data.data() + 1, &clearedRecord, sizeof(clearedRecord));
  return data;
}

// The additional data is built from this copy because a load has to rebuild it before it knows the
// passwords.
tagZELClientData WithoutPasswords(const tagZELClientData& record) {
  tagZELClientData cleared = record;
  std::memset(cleared.szStationPassword, 0, sizeof(cleared.szStationPassword));
  std::memset(cleared.szDevicePassword, 0, sizeof(cleared.szDevicePassword));
  return cleared;
}

// Opens one protected field into the record's field; false leaves it empty. A block carried
// over unopened while the tick box changed was sealed under the other tick state: it is tried
// too, so carrying a password through a tick change keeps it readable.
bool OpenField(const PasswordProtector* protector, const PasswordProtector::Block& block,
               const tagZELClientData& cleared, char which, char (&target)[64]) {
  // Zeroed before anything can fail: an empty field is what later tells NeedsPassword and
  // SerializeLinkStore to turn to the sealed block.
  std::memset(target, 0, sizeof(target));
  if (protector == nullptr) return false;
  auto field = protector->Unprotect(block, AdditionalData(cleared, which));
  // Only 0 and 1 have a counterpart to try. A block sealed with wEnabled 1, in a record that now
  // holds 0, fails the first attempt and is tried here with 1.
  if (!field && (cleared.wEnabled == 0 || cleared.wEnabled == 1)) {
    tagZELClientData otherTick = cleared;
    otherTick.wEnabled = cleared.wEnabled == 0 ? 1 : 0;
    field = protector->Unprotect(block, AdditionalData(otherTick, which));
  }
  if (!field) return false;
  std::memcpy(target, field->data(), sizeof(target));
  target[sizeof(target) - 1] = '\0';
  return true;
}

// The caller must have kBlockSize bytes at `bytes`; ParseLinkStore makes sure of it by checking
// for a whole record first.
PasswordProtector::Block BlockAt(const uint8_t* bytes) {
  PasswordProtector::Block block;
  std::memcpy(block.data(), bytes, block.size());
  return block;
}

std::string SystemError(const char* what, const std::filesystem::path& file, int error) {
  return std::string(what) + " " + file.string() + ": " + std::strerror(error);
}

// kMissing is kept apart from kFailed because a save may go on without a file, but must stop at
// one it cannot read.
enum class FileRead { kOk, kMissing, kTooLarge, kFailed };

// The whole file, when it is a regular file of at most kMaxLinkStoreBytes; errno on failure.
FileRead ReadWholeFile(const std::filesystem::path& file, std::vector<uint8_t>& bytes) {
  bytes.clear();
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the regular-file check
  // below then turns it away.
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return errno == ENOENT ? FileRead::kMissing : FileRead::kFailed;
  struct stat status {};
  if (::fstat(fd.Get(), &status) != 0) return FileRead::kFailed;
  if (!S_ISREG(status.st_mode)) {
    // fstat succeeded, so errno is set by hand to give the callers' messages a cause.
    errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    return FileRead::kFailed;
  }
  // Checked before the buffer is sized, so an oversized file costs no memory. A file of exactly
  // the limit is still read.
  if (static_cast<uint64_t>(status.st_size) > kMaxLinkStoreBytes) return FileRead::kTooLarge;
  bytes.resize(static_cast<std::size_t>(status.st_size));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd.Get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileRead::kFailed;
    // The file became shorter after fstat. The resize below drops the unfilled tail, so the parser
    // sees only bytes that were really read.
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return FileRead::kOk;
}

// Gives 0 for input shorter than a header, which matches neither known version.
int32_t HeaderVersion(std::span<const uint8_t> bytes) {
  int32_t version = 0;
  if (bytes.size() >= kLinkStoreHeaderSize) {
    std::memcpy(&version, bytes.data() + offsetof(LinkStoreHeader, nVersion), sizeof(version));
  }
  return version;
}

// Whether a key file may be replaced by a save: only when no protected field is stored in
// the file it would replace.
bool StoresProtectedFields(std::span<const uint8_t> bytes) {
  if (!LinkStoreHeaderFault(bytes).empty() || HeaderVersion(bytes) != kLinkStoreVersionProtected) return false;
  // One whole protected record is enough. The subtraction cannot wrap, as the header check has
  // already required 64 bytes.
  return bytes.size() - kLinkStoreHeaderSize >= kProtectedRecordSize;
}

}  // namespace

bool NeedsPassword(const SealedPasswordMap& sealed, const tagZELClientData& record) {
  const auto found = sealed.find(RecordKey(record));
  if (found == sealed.end()) return false;
  // Each field counts separately: typing the station password does not end the wait for a sealed
  // device password.
  return (found->second.station && record.szStationPassword[0] == '\0') ||
         (found->second.device && record.szDevicePassword[0] == '\0');
}

std::string LinkStoreHeaderFault(std::span<const uint8_t> bytes) {
  if (bytes.size() < kLinkStoreHeaderSize) return "shorter than its header";
  LinkStoreHeader header;
  std::memcpy(&header, bytes.data(), sizeof(header));
  // The stored magic may fill all 32 bytes, so a NUL is forced before strcasecmp reads it as a
  // string.
  header.szMagic[sizeof(header.szMagic) - 1] = '\0';
  if (strcasecmp(header.szMagic, kLinkStoreMagic) != 0) return "not a link file (foreign magic)";
  if (header.nVersion != kLinkStoreVersionClear && header.nVersion != kLinkStoreVersionProtected) {
    return "unknown version " + std::to_string(header.nVersion);
  }
  // A count too large for the file is no fault here; ParseLinkStore reports it as a cut.
  if (header.nCount < 0) return "negative record count";
  return {};
}

std::optional<ParsedLinkStore> ParseLinkStore(std::span<const uint8_t> bytes,
                                              const PasswordProtector* protector) {
  if (!LinkStoreHeaderFault(bytes).empty()) return std::nullopt;
  LinkStoreHeader header;
  std::memcpy(&header, bytes.data(), sizeof(header));

  ParsedLinkStore parsed;
  parsed.version = header.nVersion;
  parsed.countInHeader = header.nCount;
  const bool isProtected = header.nVersion == kLinkStoreVersionProtected;
  const std::size_t recordSize = isProtected ? kProtectedRecordSize : kLinkRecordSize;
  std::size_t offset = kLinkStoreHeaderSize;
  int32_t i = 0;
  // `offset` moves only past records that fitted, so the subtraction never wraps. With a count of
  // 3 and bytes for two and a half records, the loop stops at i = 2 and `cut` becomes true.
  for (; i < header.nCount && bytes.size() - offset >= recordSize; ++i) {
    tagZELClientData record;
    std::memcpy(&record, bytes.data() + offset, sizeof(record));
    if (isProtected) {
      const tagZELClientData cleared = WithoutPasswords(record);
      const auto station = BlockAt(bytes.data() + offset + kLinkRecordSize);
      const auto device = BlockAt(bytes.data() + offset + kLinkRecordSize + PasswordProtector::kBlockSize);
      SealedPasswords kept;
      if (!OpenField(protector, station, cleared, 'S', record.szStationPassword)) kept.station = station;
      if (!OpenField(protector, device, cleared, 'D', record.szDevicePassword)) kept.device = device;
      parsed.unreadablePasswords += (kept.station ? 1 : 0) + (kept.device ? 1 : 0);
      if (kept.station || kept.device) {
        // The last record of a key decides: it replaces the sealed blocks of an earlier duplicate,
        // or erases them when both its own fields opened. unreadablePasswords still counts the
        // earlier ones.
        parsed.sealed[RecordKey(record)] = kept;
      } else {
        parsed.sealed.erase(RecordKey(record));
      }
    }
    parsed.records.push_back(record);
    offset += recordSize;
  }
  parsed.cut = i < header.nCount;
  return parsed;
}

std::optional<std::vector<uint8_t>> SerializeLinkStore(std::span<const tagZELClientData* const> records,
                                                       const PasswordProtector& protector,
                                                       const SealedPasswordMap* sealed) {
  LinkStoreHeader header{};
  std::memcpy(header.szMagic, kLinkStoreMagic, sizeof(kLinkStoreMagic));
  header.nVersion = kLinkStoreVersionProtected;
  header.nCount = static_cast<int32_t>(records.size());
  header.nRecordSize = static_cast<int32_t>(kProtectedRecordSize);

  std::vector<uint8_t> bytes(kLinkStoreHeaderSize + records.size() * kProtectedRecordSize);
  std::memcpy(bytes.data(), &header, sizeof(header));
  uint8_t* out = bytes.data() + kLinkStoreHeaderSize;
  for (const tagZELClientData* record : records) {
    const tagZELClientData cleared = WithoutPasswords(*record);
    const SealedPasswords* kept = nullptr;
    if (sealed != nullptr) {
      if (auto found = sealed->find(RecordKey(*record)); found != sealed->end()) kept = &found->second;
    }
    auto protectField = [&](const char (&text)[64], char which,
                            const std::optional<PasswordProtector::Block>& carried)
        -> std::optional<PasswordProtector::Block> {
      // A password typed since the load wins over the carried block. An empty field with nothing
      // carried is protected like any other, so each record is written with two blocks.
      if (carried && text[0] == '\0') return carried;
      PasswordProtector::Field field{};
      std::memcpy(field.data(), text, field.size());
      return protector.Protect(field, AdditionalData(cleared, which));
    };
    auto stationBlock = protectField(record->szStationPassword, 'S', kept ? kept->station : std::nullopt);
    auto deviceBlock = protectField(record->szDevicePassword, 'D', kept ? kept->device : std::nullopt);
    // One field that cannot be protected abandons the whole file, so a save never writes a record
    // without its password.
    if (!stationBlock || !deviceBlock) return std::nullopt;
    std::memcpy(out, &cleared, sizeof(cleared));
    std::memcpy(out + kLinkRecordSize, stationBlock->data(), stationBlock->size());
    std::memcpy(out + kLinkRecordSize + PasswordProtector::kBlockSize, deviceBlock->data(), deviceBlock->size());
    out += kProtectedRecordSize;
  }
  return bytes;
}

LinkStoreReading ReadLinkStore(const std::filesystem::path& file) {
  LinkStoreReading reading;
  switch (ReadWholeFile(file, reading.bytes)) {
    case FileRead::kMissing:
      reading.state = LinkStoreState::kMissing;
      return reading;
    case FileRead::kTooLarge:
      reading.state = LinkStoreState::kUnreadable;
      reading.reason = "larger than " + std::to_string(kMaxLinkStoreBytes / (1024 * 1024)) + " MB";
      return reading;
    case FileRead::kFailed:
      reading.state = LinkStoreState::kUnreadable;
      reading.reason = std::strerror(errno);
      return reading;
    case FileRead::kOk:
      break;
  }
  if (reading.bytes.empty()) {
    reading.state = LinkStoreState::kEmpty;
    return reading;
  }
  if (std::string fault = LinkStoreHeaderFault(reading.bytes); !fault.empty()) {
    reading.state = LinkStoreState::kUnreadable;
    reading.reason = std::move(fault);
    return reading;
  }
  // Stays empty for clear files, and when no key can be had; the records then still load, with
  // their protected passwords kept sealed.
  std::optional<PasswordProtector> protector;
  if (HeaderVersion(reading.bytes) == kLinkStoreVersionProtected) {
    protector = PasswordProtector::FromKeyFile(file.parent_path(), &reading.key);
  }
  auto parsed = ParseLinkStore(reading.bytes, protector ? &*protector : nullptr);
  // `parsed` holds a value here, because ParseLinkStore refuses only what LinkStoreHeaderFault has
  // already ruled out above.
  reading.records = std::move(parsed->records);
  reading.sealed = std::move(parsed->sealed);
  reading.unreadablePasswords = parsed->unreadablePasswords;
  reading.state = parsed->cut ? LinkStoreState::kCut : LinkStoreState::kRead;
  if (parsed->cut) {
    reading.reason = "cut short: " + std::to_string(reading.records.size()) + " of " +
                     std::to_string(parsed->countInHeader) + " records are whole";
  }
  return reading;
}

// `records` is replaced in any case and ends up empty when the result is false. A missing or empty
// file also gives false.
bool LoadLinkStore(const std::filesystem::path& file, std::vector<tagZELClientData>& records) {
  LinkStoreReading reading = ReadLinkStore(file);
  records = std::move(reading.records);
  return reading.state == LinkStoreState::kRead || reading.state == LinkStoreState::kCut;
}

LinkStoreSaveResult SaveLinkStore(const std::filesystem::path& file,
                                  std::span<const tagZELClientData* const> records) {
  // A bare file name has no parent path, so the current folder is locked instead.
  const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
  const platform::FolderLock lock(folder);
  if (!lock.Held()) return {false, SystemError("Cannot lock the folder of", file, errno)};
  // Must follow the lock: another save holding it could still be using its temporary file.
  platform::RemoveStaleTemporaries(file);
  platform::RemoveStaleTemporaries(folder / kKeyFileName);

  // What is stored now decides what must be carried over and whether the key may change.
  std::vector<uint8_t> stored;
  switch (ReadWholeFile(file, stored)) {
    case FileRead::kMissing:
      break;
    case FileRead::kTooLarge:
      return {false, file.string() + " is too large to read; it is left as it is"};
    case FileRead::kFailed:
      return {false, SystemError("Cannot read", file, errno) + "; it is left as it is"};
    case FileRead::kOk:
      // A file of no bytes also has a header fault, but holds nothing to keep, so the save may
      // replace it.
      if (std::string fault = LinkStoreHeaderFault(stored); !stored.empty() && !fault.empty()) {
        return {false, file.string() + " cannot be read (" + fault + "); it is left as it is"};
      }
      break;
  }

  // Comes after the read above, so a file that cannot be read is not deleted either. A file
  // already gone counts as success.
  if (records.empty()) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return {false, SystemError("Cannot delete", file, errno)};
    return {true, {}};
  }
  std::string keyError;
  // A new key would make the stored blocks unopenable, so replacing the key is allowed only when
  // the old file holds no whole protected record.
  auto protector = PasswordProtector::ForSaving(folder, !StoresProtectedFields(stored), keyError);
  if (!protector) return {false, keyError};
  SealedPasswordMap sealed;
  if (!stored.empty()) {
    // Parsed with the key about to be used, so the sealed map holds exactly the blocks that this
    // key does not open.
    if (auto parsed = ParseLinkStore(stored, &*protector)) sealed = std::move(parsed->sealed);
  }
  auto bytes = SerializeLinkStore(records, *protector, &sealed);
  if (!bytes) return {false, "Cannot protect the passwords for " + file.string()};

  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // Mode 0600 limits reading and writing to the owner.
  if (!platform::ReplaceFileAtomically(file, text, 0600)) return {false, SystemError("Cannot write", file, errno)};
  return {true, {}};
}
