/*
 * Gives a build a private temporary folder beside its output and removes it afterwards. Create
 * first clears leftovers of the same output, then makes the folder, locks a file inside it and
 * hands both to a PackWorkspace. The constructor enters the path in g_live, which
 * RemoveLiveWorkspaces walks from another thread, and the destructor takes it out again.
 */
#include "tools/refitter-pack/pack_workspace.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

namespace refitpack {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLockName = "lock";

std::mutex g_liveMutex;
std::set<fs::path> g_live;  // guarded by g_liveMutex

std::string Prefix(const fs::path& output) { return "." + output.filename().string() + ".pack-"; }

// Workspaces of the same output whose lock nobody holds were left by a killed build.
void RemoveAbandoned(const fs::path& folder, const std::string& prefix) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!it->path().filename().string().starts_with(prefix) || !it->is_directory(ec)) continue;
    platform::UniqueFd lock(::open((it->path() / kLockName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    // The kernel drops a flock when the process holding it dies, so getting it without waiting
    // shows that no build is using the folder.
    if (lock && ::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) continue;  // a build at work
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

}  // namespace

std::variant<PackWorkspace, std::string> PackWorkspace::Create(const fs::path& output) {
  const fs::path folder = output.parent_path().empty() ? fs::path(".") : output.parent_path();
  RemoveAbandoned(folder, Prefix(output));
  // mkdtemp overwrites the six X's in place, so name must be a writable string. Output out/a.zip
  // gives out/.a.zip.pack- followed by six characters.
  std::string name = (folder / (Prefix(output) + "XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr) return "cannot create a folder beside " + output.string() + ": " + std::strerror(errno);
  fs::path path = name;
  platform::UniqueFd lock(::open((path / kLockName).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!lock || ::flock(lock.Get(), LOCK_EX) != 0) {
    // errno is copied here because remove_all may change it.
    std::string error = std::strerror(errno);
    std::error_code ignored;
    fs::remove_all(path, ignored);
    return "cannot lock " + (path / kLockName).string() + ": " + error;
  }
  return PackWorkspace(std::move(path), std::move(lock));
}

PackWorkspace::PackWorkspace(fs::path path, platform::UniqueFd lock) : m_path(std::move(path)), m_lock(std::move(lock)) {
  std::lock_guard guard(g_liveMutex);
  g_live.insert(m_path);
}

// The emptied path makes the source's destructor return at once, so the folder survives the move.
// g_live needs no change, as the path stays the same.
PackWorkspace::PackWorkspace(PackWorkspace&& other) noexcept
    : m_path(std::exchange(other.m_path, {})), m_lock(std::move(other.m_lock)) {}

PackWorkspace::~PackWorkspace() {
  if (m_path.empty()) return;
  std::error_code ignored;
  fs::remove_all(m_path, ignored);
  // The path leaves the list only after the removal, so the signal thread can still find the
  // folder until then.
  std::lock_guard guard(g_liveMutex);
  g_live.erase(m_path);
}

void RemoveLiveWorkspaces() {
  std::lock_guard guard(g_liveMutex);
  for (const fs::path& path : g_live) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
}

}  // namespace refitpack
