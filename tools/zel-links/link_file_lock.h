#pragma once
// Keeps edits of a link file apart from each other and from a running bridge.
//
// Edits: every tool that edits link files in one folder takes the named mutex of that folder
// (known by its device and inode, so every path to it names the same mutex) for the whole
// read, change and save; a second edit waits for the first.
//
// A bridge holds its instance mutex for as long as it runs and rewrites its ZELBridge.dat from
// memory when it ends, so an edit made meanwhile would be lost. The file of a bridge started
// with this process's environment is <common application data>/Quenbrook/ZELBridge.dat (under
// $QB_ROOT) and its mutex lives in $QB_NAMESPACE, exactly as the bridge opens them. For that
// file the lock also takes the instance mutex, without waiting: held by a bridge, the edit is
// refused; held here, a bridge that starts meanwhile waits for the edit to end.
//
// Threads: the thread that calls Acquire owns the holds until the lock goes (and destroys it).

#include <filesystem>
#include <memory>
#include <string>

#include "platform/mutex.h"

class LinkFileLock {
 public:
  enum class Result { kHeld, kBridgeRuns, kFailed };

  LinkFileLock() = default;
  LinkFileLock(const LinkFileLock&) = delete;
  LinkFileLock& operator=(const LinkFileLock&) = delete;

  // The file's folder must exist. kFailed fills error.
  [[nodiscard]] Result Acquire(const std::filesystem::path& linkFile, std::string& error);

  // The link file of a bridge started with this process's environment.
  static std::filesystem::path BridgeLinkFile();

 private:
  // A mutex handle gives back its thread's holds when it goes; the instance goes first.
  std::unique_ptr<platform::Mutex> m_edit;
  std::unique_ptr<platform::Mutex> m_instance;
};

// Whether the two paths name one file; for a file not there yet, whether they name the same
// place in the same folder.
bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b);
