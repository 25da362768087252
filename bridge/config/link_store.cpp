#include "bridge/config/link_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

#include "platform/file_replace.h"
#include "platform/trace.h"

namespace {

std::vector<uint8_t> AdditionalData(const tagZELClientData& clearedRecord, char field) {
  std::vector<uint8_t> data(1 + sizeof(clearedRecord));
  data[0] = static_cast<uint8_t>(field);
  std::memcpy(data.data() + 1, &clearedRecord, sizeof(clearedRecord));
  return data;
}

tagZELClientData WithoutPasswords(const tagZELClientData& record) {
  tagZELClientData cleared = record;
  std::memset(cleared.szStationPassword, 0, sizeof(cleared.szStationPassword));
  std::memset(cleared.szDevicePassword, 0, sizeof(cleared.szDevicePassword));
  return cleared;
}

// Opens one protected field into the record's field; false leaves it empty.
bool OpenField(const PasswordProtector* protector, const uint8_t* blockBytes,
               const tagZELClientData& cleared, char which, char (&target)[64]) {
  std::memset(target, 0, sizeof(target));
  if (protector == nullptr) return false;
  PasswordProtector::Block block;
  std::memcpy(block.data(), blockBytes, block.size());
  auto field = protector->Unprotect(block, AdditionalData(cleared, which));
  if (!field) return false;
  std::memcpy(target, field->data(), sizeof(target));
  target[sizeof(target) - 1] = '\0';
  return true;
}

std::string ErrnoText(const char* what, const std::filesystem::path& file) {
  return std::string(what) + " " + file.string() + ": " + std::strerror(errno);
}

}  // namespace

std::optional<ParsedLinkStore> ParseLinkStore(std::span<const uint8_t> bytes,
                                              const PasswordProtector* protector) {
  if (bytes.size() < kLinkStoreHeaderSize) return std::nullopt;
  LinkStoreHeader header;
  std::memcpy(&header, bytes.data(), sizeof(header));
  header.szMagic[sizeof(header.szMagic) - 1] = '\0';
  if (strcasecmp(header.szMagic, kLinkStoreMagic) != 0) return std::nullopt;
  if (header.nVersion != kLinkStoreVersionClear && header.nVersion != kLinkStoreVersionProtected) {
    return std::nullopt;
  }

  ParsedLinkStore parsed;
  parsed.version = header.nVersion;
  const bool isProtected = header.nVersion == kLinkStoreVersionProtected;
  const std::size_t recordSize = isProtected ? kProtectedRecordSize : kLinkRecordSize;
  std::size_t offset = kLinkStoreHeaderSize;
  for (int32_t i = 0; i < header.nCount && bytes.size() - offset >= recordSize; ++i) {
    tagZELClientData record;
    std::memcpy(&record, bytes.data() + offset, sizeof(record));
    if (isProtected) {
      const tagZELClientData cleared = WithoutPasswords(record);
      const uint8_t* blocks = bytes.data() + offset + kLinkRecordSize;
      if (!OpenField(protector, blocks, cleared, 'S', record.szStationPassword)) {
        ++parsed.unreadablePasswords;
      }
      if (!OpenField(protector, blocks + PasswordProtector::kBlockSize, cleared, 'D',
                     record.szDevicePassword)) {
        ++parsed.unreadablePasswords;
      }
    }
    parsed.records.push_back(record);
    offset += recordSize;
  }
  return parsed;
}

std::optional<std::vector<uint8_t>> SerializeLinkStore(
    std::span<const tagZELClientData* const> records, const PasswordProtector& protector) {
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
    PasswordProtector::Field station{}, device{};
    std::memcpy(station.data(), record->szStationPassword, station.size());
    std::memcpy(device.data(), record->szDevicePassword, device.size());
    auto stationBlock = protector.Protect(station, AdditionalData(cleared, 'S'));
    auto deviceBlock = protector.Protect(device, AdditionalData(cleared, 'D'));
    if (!stationBlock || !deviceBlock) return std::nullopt;
    std::memcpy(out, &cleared, sizeof(cleared));
    std::memcpy(out + kLinkRecordSize, stationBlock->data(), stationBlock->size());
    std::memcpy(out + kLinkRecordSize + PasswordProtector::kBlockSize, deviceBlock->data(),
                deviceBlock->size());
    out += kProtectedRecordSize;
  }
  return bytes;
}

bool LoadLinkStore(const std::filesystem::path& file, std::vector<tagZELClientData>& records) {
  records.clear();
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status {};
  std::vector<uint8_t> bytes;
  bool ok = ::fstat(fd, &status) == 0 && status.st_size > 0 &&
            static_cast<std::size_t>(status.st_size) <= kMaxLinkStoreBytes;
  if (ok) {
    bytes.resize(static_cast<std::size_t>(status.st_size));
    std::size_t filled = 0;
    while (filled < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      filled += static_cast<std::size_t>(n);
    }
    bytes.resize(filled);
  }
  ::close(fd);
  if (!ok) return false;

  std::optional<PasswordProtector> protector;
  if (bytes.size() >= kLinkStoreHeaderSize) {
    int32_t version = 0;
    std::memcpy(&version, bytes.data() + offsetof(LinkStoreHeader, nVersion), sizeof(version));
    if (version == kLinkStoreVersionProtected) {
      protector = PasswordProtector::ForDataFolder(file.parent_path(), false);
    }
  }
  auto parsed = ParseLinkStore(bytes, protector ? &*protector : nullptr);
  if (!parsed) return false;
  if (parsed->unreadablePasswords > 0) {
    platform::TraceF("[ZELBridge] - %d stored password(s) in %s cannot be read on this machine; "
                     "they are left empty.",
                     parsed->unreadablePasswords, file.filename().c_str());
  }
  records = std::move(parsed->records);
  return true;
}

LinkStoreSaveResult SaveLinkStore(const std::filesystem::path& file,
                                  std::span<const tagZELClientData* const> records) {
  if (records.empty()) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      return {false, ErrnoText("Cannot delete", file)};
    }
    return {true, {}};
  }
  auto protector = PasswordProtector::ForDataFolder(file.parent_path(), true);
  if (!protector) return {false, "Cannot read or create the key file beside " + file.string()};
  auto bytes = SerializeLinkStore(records, *protector);
  if (!bytes) return {false, "Cannot protect the passwords for " + file.string()};

  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!platform::ReplaceFileAtomically(file, text, 0600)) return {false, ErrnoText("Cannot write", file)};
  return {true, {}};
}
