/*
 * Keeps pins in a file and answers lookups from a cached parse of it. Find checks the file's
 * identity on each call and reads it again only when that differs from the last good read.
 * PinIfAbsent and Replace share Write, which holds the folder's lock while it reads the file
 * afresh, changes the document and replaces the file whole, then drops the cached identity.
 * ReadPinFile gives a single reading outside the cache. A file that cannot be read is reported as
 * such and not as an address without a pin.
 */
#include "bridge/config/pin_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "bridge/config/password_protection.h"
#include "platform/file_replace.h"
#include "platform/unique_fd.h"

namespace trust {
namespace {

// Write puts this in front only when the file was missing. The lines start with '#', so Parse
// keeps them as comments.
constexpr char kNewFileHeader[] =
    "# Public keys pinned on first use. zelbridge trust-station HOST:PORT and\n"
    "# zelbridge trust-recorder HOST:PORT replace a pin; see the README.\n";

enum class Read { kOk, kMissing, kFailed };

// The whole file when it is a regular file of at most kMaxPinFileBytes; `problem` says why not.
Read ReadBytes(const std::filesystem::path& file, std::string& bytes, struct stat& info, std::string& problem) {
  bytes.clear();
  // O_NONBLOCK keeps a FIFO from blocking the open, and O_NOCTTY keeps a terminal from becoming
  // the controlling one; the type check below then refuses both.
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return Read::kMissing;
    problem = file.string() + " cannot be read: " + std::strerror(errno);
    return Read::kFailed;
  }
  if (::fstat(fd.Get(), &info) != 0) {
    problem = file.string() + " cannot be read: " + std::strerror(errno);
    return Read::kFailed;
  }
  if (!S_ISREG(info.st_mode)) {
    problem = file.string() + " is not a regular file";
    return Read::kFailed;
  }
  // Refuses by size before the buffer is allocated: 1048576 bytes pass, 1048577 do not.
  if (static_cast<uint64_t>(info.st_size) > kMaxPinFileBytes) {
    problem = file.string() + " is larger than " + std::to_string(kMaxPinFileBytes / 1024) + " KiB";
    return Read::kFailed;
  }
  // One byte more than the limit tells a file that grew meanwhile.
  bytes.resize(kMaxPinFileBytes + 1);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd.Get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      problem = file.string() + " cannot be read: " + std::strerror(errno);
      return Read::kFailed;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > kMaxPinFileBytes) {
    problem = file.string() + " is larger than " + std::to_string(kMaxPinFileBytes / 1024) + " KiB";
    return Read::kFailed;
  }
  bytes.resize(filled);
  return Read::kOk;
}

// Owner and mode of a new pin file. Root making it for the service (whose key file lies beside
// it) gives it to the key's owner, or the service could neither read nor replace it.
struct stat NewFileOwner(const std::filesystem::path& folder) {
  struct stat owner {};
  owner.st_mode = S_IFREG | 0600;
  owner.st_uid = ::geteuid();
  owner.st_gid = ::getegid();
  if (owner.st_uid != 0) return owner;
  struct stat key {};
  // Without a regular key file owned by another account there is nobody to hand the file to, and
  // it stays root's.
  if (::stat((folder / kKeyFileName).c_str(), &key) != 0 || !S_ISREG(key.st_mode) || key.st_uid == 0) return owner;
  owner.st_uid = key.st_uid;
  owner.st_gid = key.st_gid;
  // Takes at most group read from the key file and always gives the owner read and write: a key of
  // 0644 gives 0640, one of 0400 gives 0600.
  owner.st_mode = S_IFREG | (key.st_mode & 0640) | 0600;
  return owner;
}

}  // namespace

PinFileReading ReadPinFile(const std::filesystem::path& file) {
  PinFileReading reading;
  std::string bytes;
  switch (ReadBytes(file, bytes, reading.info, reading.problem)) {
    case Read::kMissing:
      reading.state = PinFileReading::State::kMissing;
      return reading;
    case Read::kFailed:
      reading.state = PinFileReading::State::kUnreadable;
      return reading;
    case Read::kOk:
      break;
  }
  // Faulty lines do not make the reading fail: the usable pins and the faults are returned side by
  // side.
  PinDocument document = PinDocument::Parse(bytes);
  reading.state = PinFileReading::State::kRead;
  reading.pins = document.Pins();
  reading.faults = document.Faults();
  return reading;
}

bool PinStore::Identity::operator==(const Identity& other) const {
  // A replaced file shows as a new inode, and an edit in place that keeps the size shows in the
  // change time, which is compared down to nanoseconds.
  return device == other.device && inode == other.inode && size == other.size &&
         changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

PinStore::PinStore(std::filesystem::path file) : m_file(std::move(file)) {}

std::shared_ptr<PinStore> PinStore::Shared(const std::filesystem::path& file) {
  static std::mutex lock;
  // Weak pointers let a store go with its last user; the next call then fills the same slot again.
  // Paths are compared as written, so "a.pins" and "./a.pins" get separate stores.
  static std::map<std::filesystem::path, std::weak_ptr<PinStore>> stores;
  std::lock_guard guard(lock);
  std::weak_ptr<PinStore>& slot = stores[file];
  if (std::shared_ptr<PinStore> store = slot.lock()) return store;
  auto store = std::make_shared<PinStore>(file);
  slot = store;
  return store;
}

PinLookup PinStore::Find(PinKind kind, const std::string& endpoint) {
  std::lock_guard guard(m_lock);
  struct stat info {};
  if (::stat(m_file.c_str(), &info) != 0) {
    // A missing file is no error. The cache is emptied so that pins of a deleted file stop
    // counting at once.
    if (errno == ENOENT) {
      m_readIdentity.reset();
      m_missing = true;
      m_problem.clear();
      m_document = PinDocument();
      return {};
    }
    // The cache is left alone here, so it serves again if the file comes back with the same
    // identity.
    return {PinState::kUnreadable, {}, m_file.string() + " cannot be read: " + std::strerror(errno)};
  }
  const Identity seen{info.st_dev, info.st_ino, info.st_size, info.st_ctim};
  if (!m_readIdentity || !(*m_readIdentity == seen)) {
    std::string bytes;
    struct stat read {};
    const Read result = ReadBytes(m_file, bytes, read, m_problem);
    m_missing = result == Read::kMissing;
    // ReadBytes does not clear the text on success, so an old problem would otherwise keep every
    // later lookup unreadable.
    if (result != Read::kFailed) m_problem.clear();
    m_document = result == Read::kOk ? PinDocument::Parse(bytes) : PinDocument();
    // The identity comes from the descriptor that was read, not from the stat above, as the file
    // may have been replaced in between. After a failure it stays empty, so the next Find tries
    // again.
    m_readIdentity = result == Read::kOk ? Identity{read.st_dev, read.st_ino, read.st_size, read.st_ctim}
                                         : std::optional<Identity>();
  }
  // Must come before the lookup: after a failed read the document is empty, and the address would
  // look as if it had no pin.
  if (!m_problem.empty()) return {PinState::kUnreadable, {}, m_problem};
  std::optional<Fingerprint> pinned = m_document.Find(kind, endpoint);
  if (!pinned) return {};
  return {PinState::kPinned, *pinned, {}};
}

PinWrite PinStore::PinIfAbsent(const Pin& pin) { return Write(pin, /*replace=*/false); }

PinWrite PinStore::Replace(const Pin& pin) { return Write(pin, /*replace=*/true); }

PinWrite PinStore::Write(const Pin& pin, bool replace) {
  // A bare file name has an empty parent path; its folder is the current one.
  const std::filesystem::path folder = m_file.parent_path().empty() ? "." : m_file.parent_path();
  const platform::FolderLock lock(folder);
  if (!lock.Held()) return {false, false, {}, "cannot lock the folder of " + m_file.string() + ": " + std::strerror(errno)};
  platform::RemoveStaleTemporaries(m_file);

  std::string bytes;
  struct stat info {};
  std::string problem;
  // Reads the file and not the cache, since another process may have added pins. The lock is held
  // until the function returns, so writers that take it cannot overwrite each other's changes.
  const Read read = ReadBytes(m_file, bytes, info, problem);
  if (read == Read::kFailed) return {false, false, {}, problem + "; it is left as it is"};

  PinDocument document = PinDocument::Parse(bytes);
  const std::optional<Fingerprint> existing = document.Find(pin.kind, pin.endpoint);
  // PinIfAbsent succeeds here even when the stored fingerprint differs from the one offered, and
  // returns the stored one for the caller to compare. Replace with an equal fingerprint writes
  // nothing.
  if (existing && (!replace || *existing == pin.fingerprint)) return {true, false, *existing, {}};

  document.Set(pin);
  std::string text = document.Serialize();
  if (read == Read::kMissing) text.insert(0, kNewFileHeader);
  // Checked with the header included, because ReadBytes would refuse a larger file from then on.
  if (text.size() > kMaxPinFileBytes) {
    return {false, false, {}, m_file.string() + " would grow past " + std::to_string(kMaxPinFileBytes / 1024) + " KiB"};
  }
  const struct stat owner = read == Read::kOk ? info : NewFileOwner(folder);
  if (!platform::ReplaceFileAtomically(m_file, text, 0600, &owner)) {
    return {false, false, {}, "cannot write " + m_file.string() + ": " + std::strerror(errno)};
  }

  // The next Find reads what was written (its identity is new), also in this process.
  std::lock_guard guard(m_lock);
  // m_lock is taken only for this reset, so lookups in other threads do not wait for the folder's
  // lock or the write.
  m_readIdentity.reset();
  return {true, true, pin.fingerprint, {}};
}

}  // namespace trust
