/*
 * Takes the holds that let one tool edit a link file. Acquire first waits for a mutex named after
 * the file's folder, then compares the file with BridgeLinkFile through SameFile, and only on a
 * match also tries the bridge's instance mutex. The mutexes stay in the object whatever the
 * result, so a refused caller keeps the edit hold until it destroys the lock.
 */
#include "tools/zel-links/link_file_lock.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "bridge/config/settings_files.h"
#include "bridge/shell/bridge_events.h"
#include "bridge/support/named_objects.h"
#include "platform/folders.h"

namespace fs = std::filesystem;

namespace {

// An edit reads, changes and saves one small file; far longer means a stuck editor.
constexpr uint32_t kEditWaitMs = 10000;

bool Obtained(platform::Mutex::WaitResult result) {
  // An abandoned mutex: its holder ended without letting go, and now it is ours.
  return result == platform::Mutex::WaitResult::kObtained || result == platform::Mutex::WaitResult::kAbandoned;
}

}  // namespace

fs::path LinkFileLock::BridgeLinkFile() {
  // The bridge's data folder is "Quenbrook" in the common application data folder.
  const BridgeFolders folders{platform::CommonAppDataFolder() / "Quenbrook", {}};
  return folders.LinkStoreFile();
}

LinkFileLock::Result LinkFileLock::Acquire(const fs::path& linkFile, std::string& error) {
  // A bare file name has no parent, and "." then stands for the current folder.
  const fs::path folder = linkFile.parent_path().empty() ? "." : linkFile.parent_path();
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    error = "folder " + folder.string() + ": " + std::strerror(errno);
    return Result::kFailed;
  }
  const std::string editName = "ZEL_Link_File_Edit_" + std::to_string(info.st_dev) + "_" + std::to_string(info.st_ino);
  m_edit = OpenNamedMutex(editName.c_str());
  if (!m_edit || !Obtained(m_edit->Wait(kEditWaitMs))) {
    error = "cannot take the edit lock of " + folder.string() + " (another edit may be stuck)";
    return Result::kFailed;
  }

  if (!SameFile(linkFile, BridgeLinkFile())) return Result::kHeld;
  m_instance = OpenNamedMutex(kInstanceMutexName);
  if (!m_instance) {
    error = "cannot open the bridge's instance lock to learn whether a bridge runs";
    return Result::kFailed;
  }
  const platform::Mutex::WaitResult result = m_instance->Wait(0);
  if (Obtained(result)) return Result::kHeld;
  // With a wait of 0 a timeout means that the mutex is held right now.
  if (result == platform::Mutex::WaitResult::kTimeout) return Result::kBridgeRuns;
  error = "cannot take the bridge's instance lock to learn whether a bridge runs";
  return Result::kFailed;
}

bool SameFile(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // Compares the files themselves, so a symbolic link and its target count as one.
  if (fs::exists(a, ec) && fs::exists(b, ec)) return fs::equivalent(a, b, ec);
  const fs::path folderA = a.parent_path().empty() ? "." : a.parent_path();
  const fs::path folderB = b.parent_path().empty() ? "." : b.parent_path();
  // A folder that is missing gives false here, as ec takes the error instead of an exception.
  return a.filename() == b.filename() && fs::equivalent(folderA, folderB, ec);
}
