#pragma once
// One patch run at a time: the work files have fixed names, so a second run would remove or
// overwrite the first one's. A run holds an exclusive lock on "Refitter.lock" in the work
// folder from before its first step until it ends; the lock goes with the process, so a killed
// run never blocks the next one. The file itself stays (removing it would let two runs lock
// two different files).
//
// Owned by the patch run, on its thread.

#include <filesystem>
#include <optional>

#include "platform/unique_fd.h"
#include "refitter/file_fault.h"

namespace refitter {

inline constexpr const char* kRunLockName = "Refitter.lock";

class CRunLock {
 public:
  enum class Outcome { kTaken, kBusy, kFailed };

  // Tries once, without waiting. On kFailed, Fault() says why.
  [[nodiscard]] Outcome Take(const std::filesystem::path& workFolder);
  const FileFault& Fault() const { return m_fault; }
  std::filesystem::path Path() const { return m_path; }

 private:
  platform::UniqueFd m_fd;
  std::filesystem::path m_path;
  FileFault m_fault;
};

}  // namespace refitter
