/*
 * Loads the link store for the running bridge and sets a damaged file aside before anything can
 * overwrite it. ReadLinkStore classifies the file; an unreadable one is moved to a time-stamped
 * name, while a cut one is copied and stays in place with its whole records in use. Problems are
 * traced, not returned as errors, so the caller gets a reading in every case.
 */
#include "bridge/config/link_store_load.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/file_replace.h"
#include "platform/trace.h"

namespace {

constexpr int kMaxCopyAttempts = 100;  // copies made within the same second

using platform::TraceLevel;

// Moves (or, for a file still in use, copies) the file aside under a free name; the copy's
// name, or empty with errno set.
std::filesystem::path KeepAside(const std::filesystem::path& file, const LinkStoreReading& reading) {
  const std::filesystem::path base = UnreadableCopyName(file, platform::GetLocalTime());
  const platform::FolderLock lock(file.parent_path());
  if (!lock.Held()) return {};
  // Tries the plain name first, then the suffixes -2 to -100. Only a name already taken leads to
  // another attempt; other errors end the search.
  for (int attempt = 1; attempt <= kMaxCopyAttempts; ++attempt) {
    std::filesystem::path copy = base;
    if (attempt > 1) copy += "-" + std::to_string(attempt);
    bool kept = false;
    if (reading.state == LinkStoreState::kCut) {
      // The copy is written from the bytes that were parsed, not from a second read, so it matches
      // the records in use.
      const std::string_view bytes(reinterpret_cast<const char*>(reading.bytes.data()), reading.bytes.size());
      kept = platform::CreateFileAtomically(copy, bytes, 0600);
    } else {
      // link() and unlink() rather than rename(): a copy of the same name is never replaced.
      kept = ::link(file.c_str(), copy.c_str()) == 0;
      if (kept && ::unlink(file.c_str()) != 0) {
        const int error = errno;
        ::unlink(copy.c_str());
        // Restores the cause of the failed unlink, which removing the second name may have
        // overwritten, since the caller prints errno.
        errno = error;
        return {};
      }
    }
    if (kept) return copy;
    if (errno != EEXIST) return {};
  }
  errno = EEXIST;
  return {};
}

}  // namespace

// The name is exact only to the second, so two copies within one second get the same name and
// KeepAside has to number them.
std::filesystem::path UnreadableCopyName(const std::filesystem::path& file, const platform::SYSTEMTIME& at) {
  char suffix[48];
  std::snprintf(suffix, sizeof(suffix), ".unreadable-%04u%02u%02u-%02u%02u%02u", at.wYear, at.wMonth, at.wDay,
                at.wHour, at.wMinute, at.wSecond);
  std::filesystem::path copy = file;
  copy += suffix;
  return copy;
}

LinkStoreReading LoadLinkStoreForUse(const std::filesystem::path& file) {
  LinkStoreReading reading = ReadLinkStore(file);
  if (reading.state == LinkStoreState::kUnreadable || reading.state == LinkStoreState::kCut) {
    // Moving an unreadable file away also frees its name: SaveLinkStore refuses to replace a file
    // it cannot read.
    const std::filesystem::path copy = KeepAside(file, reading);
    if (copy.empty()) {
      platform::TraceF(TraceLevel::kError,
                       "[ZELBridge] - %s cannot be used (%s) and cannot be set aside (%s); it is left as it is "
                       "and will not be overwritten.",
                       file.c_str(), reading.reason.c_str(), std::strerror(errno));
    } else if (reading.state == LinkStoreState::kCut) {
      platform::TraceF(TraceLevel::kError,
                       "[ZELBridge] - %s is %s; those records are loaded and the original is kept as %s.",
                       file.c_str(), reading.reason.c_str(), copy.filename().c_str());
    } else {
      platform::TraceF(TraceLevel::kError,
                       "[ZELBridge] - %s cannot be read (%s); it is moved aside as %s and the bridge starts "
                       "with no links.",
                       file.c_str(), reading.reason.c_str(), copy.filename().c_str());
    }
  }
  // Independent of the damage handling above, since a complete file can hold blocks that do not
  // open. A usable key points to a mismatch; otherwise the key file's own state is the reason
  // given.
  if (reading.unreadablePasswords > 0) {
    const std::string why = reading.key.state == KeyFileState::kUsable
                                ? std::string(kKeyFileName) + " does not open them (another machine id or another key)"
                                : std::string(kKeyFileName) + " is " + reading.key.Describe();
    platform::TraceF(TraceLevel::kWarning,
                     "[ZELBridge] - %d stored password(s) in %s cannot be opened: %s; they are kept as stored and "
                     "their links need the password again.",
                     reading.unreadablePasswords, file.c_str(), why.c_str());
  }
  return reading;
}
