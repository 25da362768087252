#pragma once
// The builder's temporary files live in one private folder beside the output,
// ".<output name>.pack-XXXXXX", which goes with the builder on every path: the object removes it
// when it ends, RemoveLiveWorkspaces removes it from a signal handler's thread, and a builder
// that was killed outright leaves one whose lock nobody holds, which the next build of the
// same output removes.
//
// A workspace belongs to the thread that created it; the list of live workspaces is guarded by
// a process-wide mutex so that the signal thread can reach it.

#include <filesystem>
#include <string>
#include <variant>

#include "platform/unique_fd.h"

namespace refitpack {

class PackWorkspace {
 public:
  // A new workspace for output, after removing those of interrupted builds; or what failed.
  [[nodiscard]] static std::variant<PackWorkspace, std::string> Create(const std::filesystem::path& output);
  ~PackWorkspace();
  PackWorkspace(PackWorkspace&& other) noexcept;
  PackWorkspace& operator=(PackWorkspace&&) = delete;
  PackWorkspace(const PackWorkspace&) = delete;
  PackWorkspace& operator=(const PackWorkspace&) = delete;

  const std::filesystem::path& Path() const { return m_path; }

 private:
  PackWorkspace(std::filesystem::path path, platform::UniqueFd lock);

  std::filesystem::path m_path;  // empty once moved from
  platform::UniqueFd m_lock;     // held while the workspace is in use
};

// Removes every workspace of this process; for the thread that waits for SIGINT and SIGTERM.
void RemoveLiveWorkspaces();

}  // namespace refitpack
