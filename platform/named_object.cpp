#include "platform/named_object.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "platform/event_state.h"
#include "platform/folders.h"
#include "platform/mutex_state.h"

namespace platform {

class NamedObjectAccess {
 public:
  static std::unique_ptr<Event> MakeEvent(EventState* state, std::shared_ptr<void> mapping) {
    return std::unique_ptr<Event>(new Event(state, std::move(mapping)));
  }
  static std::unique_ptr<Mutex> MakeMutex(MutexState* state, std::shared_ptr<void> mapping) {
    return std::unique_ptr<Mutex>(new Mutex(state, std::move(mapping)));
  }
};

namespace {

enum class Kind : uint32_t { kEvent = 1, kMutex = 2 };

constexpr uint32_t kMagic = 0x4F424E51;  // "QNBO"
constexpr uint32_t kLayoutVersion = 1;
constexpr mode_t kEveryLocalUser = 0666;
// Longest object name: NAME_MAX less the leading '/' and the ".init" of the lock object.
constexpr size_t kMaxShmName = 249;

// The bytes of one named object in shared memory.
struct SharedObject {
  uint32_t magic;
  uint32_t version;
  uint32_t kind;
  uint32_t reserved;
  alignas(std::max(alignof(EventState), alignof(MutexState)))
      unsigned char body[std::max(sizeof(EventState), sizeof(MutexState))];

  EventState* Event() { return std::launder(reinterpret_cast<EventState*>(body)); }
  MutexState* Mutex() { return std::launder(reinterpret_cast<MutexState*>(body)); }
};

// Shared-memory names hold no '/' and have a length limit; everything but letters, digits,
// '_' and '-' is written as %XX so that distinct names stay distinct, and '.' separates the
// namespace from the name.
void AppendEscaped(std::string& out, std::string_view part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : part) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '-') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

std::string ShmName(std::string_view name) {
  std::string out = "/qb.";
  AppendEscaped(out, ObjectNamespace());
  out.push_back('.');
  AppendEscaped(out, name);
  return out.size() - 1 <= kMaxShmName ? out : std::string();
}

// Opens the shared-memory object, creating it readable and writable by every local user when
// missing. Opening first without O_CREAT lets us use objects other users made in the sticky
// /dev/shm even where the kernel refuses O_CREAT on them.
int OpenOrCreateShm(const std::string& name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd >= 0) return fd;
    if (errno != ENOENT) return -1;
    fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kEveryLocalUser);
    if (fd >= 0) {
      // The umask must not narrow who may use it.
      if (fchmod(fd, kEveryLocalUser) == 0) return fd;
      close(fd);
      shm_unlink(name.c_str());
      return -1;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

int Flock(int fd, int operation) {
  int rc;
  do {
    rc = flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Serialises opening and closing of one named object across all processes. It is a second
// shared-memory object locked exclusively; the last closer removes it while holding it, so a
// process that waited on the removed one starts over with the current one.
class OpenCloseLock {
 public:
  explicit OpenCloseLock(const std::string& objectName) : m_name(objectName + ".init") {
    for (int attempt = 0; attempt < 100; ++attempt) {
      int fd = OpenOrCreateShm(m_name);
      if (fd < 0) return;
      struct stat st;
      if (Flock(fd, LOCK_EX) == 0 && fstat(fd, &st) == 0 && st.st_nlink > 0) {
        m_fd = fd;
        return;
      }
      close(fd);
    }
  }
  ~OpenCloseLock() {
    if (m_fd >= 0) close(m_fd);
  }
  OpenCloseLock(const OpenCloseLock&) = delete;
  OpenCloseLock& operator=(const OpenCloseLock&) = delete;

  bool Held() const { return m_fd >= 0; }
  void Unlink() const { shm_unlink(m_name.c_str()); }

 private:
  std::string m_name;
  int m_fd = -1;
};

// One mapping per named object and process: a robust mutex must be locked and unlocked at one
// address, and every handle of the process shares it. Every process that has the object open
// holds a shared flock on its descriptor; that is how the last one out knows it is the last.
struct Mapping {
  std::string name;
  Kind kind;
  int fd;
  SharedObject* object;
};

struct Table {
  std::mutex lock;
  std::unordered_map<std::string, std::weak_ptr<Mapping>> open;  // guarded by lock
};

Table& TheTable() {
  static Table* table = new Table;  // never destroyed: handles may outlive static destruction
  return *table;
}

void CloseMapping(Mapping* mapping) {
  Table& table = TheTable();
  {
    std::lock_guard lock(table.lock);
    if (auto it = table.open.find(mapping->name);
        it != table.open.end() && it->second.expired()) {
      table.open.erase(it);
    }
    if (mapping->kind == Kind::kMutex) ReleaseHeldByCaller(*mapping->object->Mutex());
    munmap(mapping->object, sizeof(SharedObject));
    OpenCloseLock guard(mapping->name);
    // Alone with it: remove it, so that nothing of it outlives its last handle.
    if (guard.Held() && Flock(mapping->fd, LOCK_EX | LOCK_NB) == 0) {
      shm_unlink(mapping->name.c_str());
      guard.Unlink();
    }
    close(mapping->fd);
  }
  delete mapping;
}

SharedObject* Map(int fd) {
  void* p = mmap(nullptr, sizeof(SharedObject), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<SharedObject*>(p);
}

// Only this process has the object open: whatever is in it is from holders that are gone.
SharedObject* MapFresh(int fd, Kind kind, bool autoReset) {
  if (ftruncate(fd, sizeof(SharedObject)) != 0) return nullptr;
  SharedObject* object = Map(fd);
  if (object == nullptr) return nullptr;
  object->magic = kMagic;
  object->version = kLayoutVersion;
  object->kind = static_cast<uint32_t>(kind);
  object->reserved = 0;
  if (kind == Kind::kEvent) {
    InitEventState(*new (object->body) EventState, autoReset, false);
    return object;
  }
  if (!InitMutexState(*new (object->body) MutexState, true)) {
    munmap(object, sizeof(SharedObject));
    return nullptr;
  }
  return object;
}

// Others have it open: use it as they made it, if it is what we ask for.
SharedObject* MapExisting(int fd, Kind kind) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size != static_cast<off_t>(sizeof(SharedObject))) {
    return nullptr;
  }
  SharedObject* object = Map(fd);
  if (object == nullptr) return nullptr;
  if (object->magic != kMagic || object->version != kLayoutVersion ||
      object->kind != static_cast<uint32_t>(kind)) {
    munmap(object, sizeof(SharedObject));
    return nullptr;
  }
  return object;
}

std::shared_ptr<Mapping> OpenMapping(std::string_view name, Kind kind, bool autoReset) {
  if (name.empty()) return nullptr;
  std::string shmName = ShmName(name);
  if (shmName.empty()) return nullptr;

  Table& table = TheTable();
  std::shared_ptr<Mapping> found;  // released after the table lock: its last release takes it
  std::lock_guard lock(table.lock);
  if (auto it = table.open.find(shmName); it != table.open.end()) {
    found = it->second.lock();
    if (found) return found->kind == kind ? found : nullptr;
  }

  OpenCloseLock guard(shmName);
  if (!guard.Held()) return nullptr;
  int fd = OpenOrCreateShm(shmName);
  if (fd < 0) return nullptr;
  const bool fresh = Flock(fd, LOCK_EX | LOCK_NB) == 0;
  SharedObject* object = fresh ? MapFresh(fd, kind, autoReset) : MapExisting(fd, kind);
  if (object != nullptr && Flock(fd, LOCK_SH | LOCK_NB) == 0) {
    std::shared_ptr<Mapping> mapping(new Mapping{shmName, kind, fd, object}, CloseMapping);
    table.open[shmName] = mapping;
    return mapping;
  }
  if (object != nullptr) munmap(object, sizeof(SharedObject));
  if (fresh) {
    shm_unlink(shmName.c_str());
    guard.Unlink();
  }
  close(fd);
  return nullptr;
}

}  // namespace

std::unique_ptr<Event> OpenOrCreateNamedEvent(std::string_view name, Event::ResetMode mode) {
  auto mapping = OpenMapping(name, Kind::kEvent, mode == Event::ResetMode::kAuto);
  if (mapping == nullptr) return nullptr;
  EventState* state = mapping->object->Event();
  return NamedObjectAccess::MakeEvent(state, std::move(mapping));
}

std::unique_ptr<Mutex> OpenOrCreateNamedMutex(std::string_view name) {
  auto mapping = OpenMapping(name, Kind::kMutex, false);
  if (mapping == nullptr) return nullptr;
  MutexState* state = mapping->object->Mutex();
  return NamedObjectAccess::MakeMutex(state, std::move(mapping));
}

}  // namespace platform
