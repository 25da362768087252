#pragma once
// ZELBridge.pins on disk (pin_document.h has its format): what the links ask before they hand a
// peer a secret, and what they, `zelbridge trust-station` and `trust-recorder` write.
//
// Reading: Find looks at the file's identity (inode, size, change time) and parses it again
// only when it changed, so a pin another process wrote is seen at a link's next try without a
// restart, and a thousand links logging in cost a thousand stat calls. A file that exists but
// cannot be read (permissions, not a regular file, larger than kMaxPinFileBytes) is
// kUnreadable: the callers then trust nothing, rather than trust whoever answers.
//
// Writing: under the data folder's platform::FolderLock, as the INI layer and ZELBridge.dat
// write, the file is read afresh, changed and replaced atomically, so the bridge and a trust
// command writing at once lose no pin. A rewrite keeps the file's mode and owner; a new file is
// made 0600, and when root makes it beside a ZELBridge.key of another owner (the service's),
// it takes that owner and group (mode 0640 where the key is 0640), so the service can read
// and later rewrite it. Never readable or writable by others when made here.
//
// Threads: any thread; one lock guards the cached document.

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/config/pin_document.h"

namespace trust {

inline constexpr char kPinFileName[] = "ZELBridge.pins";

enum class PinState { kUnpinned, kPinned, kUnreadable };

struct PinLookup {
  PinState state = PinState::kUnpinned;
  Fingerprint pin;      // kPinned
  std::string problem;  // kUnreadable: why, with the file's name
};

struct PinWrite {
  bool ok = false;
  bool written = false;  // the file changed
  Fingerprint pinned;    // what the file holds for the address afterwards (ok)
  std::string error;     // why not (with the file's name)
};

// The whole file as read for --check: its pins in force and the lines that are not pins.
struct PinFileReading {
  enum class State { kMissing, kRead, kUnreadable } state = State::kMissing;
  std::string problem;
  std::vector<Pin> pins;
  std::vector<PinFault> faults;
  struct stat info {};  // kRead
};

PinFileReading ReadPinFile(const std::filesystem::path& file);

class PinStore {
 public:
  explicit PinStore(std::filesystem::path file);
  PinStore(const PinStore&) = delete;
  PinStore& operator=(const PinStore&) = delete;

  // The store of `file`, shared by everyone who asks for the same file while one holds it.
  static std::shared_ptr<PinStore> Shared(const std::filesystem::path& file);

  const std::filesystem::path& File() const { return m_file; }

  [[nodiscard]] PinLookup Find(PinKind kind, const std::string& endpoint);

  // Trust on first use: pins the fingerprint when the address has none. When another writer
  // pinned another key first, that one stays and comes back in `pinned`.
  [[nodiscard]] PinWrite PinIfAbsent(const Pin& pin);
  // Pins the fingerprint whatever was pinned before (a trust command, a renewed certificate
  // the system's trust store vouches for).
  [[nodiscard]] PinWrite Replace(const Pin& pin);

 private:
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec changed {};
    bool operator==(const Identity& other) const;
  };

  PinWrite Write(const Pin& pin, bool replace);

  const std::filesystem::path m_file;
  std::mutex m_lock;
  // Guarded by m_lock: the document of the file as it was when last read.
  std::optional<Identity> m_readIdentity;
  bool m_missing = true;
  std::string m_problem;  // empty unless unreadable
  PinDocument m_document;
};

}  // namespace trust
