#include "refitter/journal_replay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/file_replace.h"
#include "platform/profile.h"
#include "platform/unique_fd.h"
#include "refitter/refit_trace.h"

namespace refitter {
namespace {

using Kind = JournalRecord::Kind;

bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// File systems that refuse a second link to a file.
bool RefusesLinks(int error) { return error == EPERM || error == EMLINK || error == ENOTSUP || error == EOPNOTSUPP; }

// For file systems without hard links: the old bytes, mode and owner under the kept name.
bool CopyAside(const std::filesystem::path& from, const std::filesystem::path& to, const struct stat& st) {
  platform::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return false;
  platform::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) return false;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(in.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    if (!platform::WriteAll(out.Get(), buffer, static_cast<std::size_t>(n))) return false;
  }
  if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) (void)::fchown(out.Get(), st.st_uid, st.st_gid);  // as root
  return ::fchmod(out.Get(), st.st_mode & 07777) == 0 && ::fsync(out.Get()) == 0;
}

// Removes a name that must not stay; true when it is gone.
bool RemoveName(const std::filesystem::path& path, std::vector<FileFault>& faults, const char* action) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  faults.push_back(FaultFromErrno(action, path));
  return false;
}

void RollBackReplaced(const JournalRecord& record, bool renamed, ReplayCount& count, std::vector<FileFault>& faults) {
  const std::string kept = KeptName(record.path);
  const std::string staged = StagedName(record.path);
  const bool stagedThere = record.kind == Kind::kReplace && Exists(staged);
  if (!renamed) {
    // Before the renames a kept name is a leftover of an older run, never this run's.
    RemoveName(kept, faults, "Cannot remove");
  } else if (::rename(kept.c_str(), record.path.c_str()) == 0) {
    ++count.restored;
    // A target never replaced is the kept file itself, and a rename onto the same file leaves
    // both names.
    RemoveName(kept, faults, "Cannot remove");
  } else if (errno != ENOENT) {
    faults.push_back(FaultFromErrno("Cannot restore", record.path));
  }
  if (stagedThere && RemoveName(staged, faults, "Cannot remove")) ++count.removed;
}

void RollBackCreated(const JournalRecord& record, bool renamed, ReplayCount& count, std::vector<FileFault>& faults) {
  const std::string staged = StagedName(record.path);
  if (Exists(staged)) {
    if (RemoveName(staged, faults, "Cannot remove")) ++count.removed;
    return;
  }
  // Gone from beside the target: it became the target, which did not exist before the run.
  if (renamed && Exists(record.path) && RemoveName(record.path, faults, "Cannot remove the new file")) ++count.removed;
}

void RollBackFolder(const JournalRecord& record, ReplayCount& count, std::vector<FileFault>& faults) {
  if (::rmdir(record.path.c_str()) == 0) {
    ++count.removed;
    return;
  }
  // Something else was put into it meanwhile: it stays with what it holds.
  if (errno == ENOTEMPTY || errno == EEXIST) {
    Trace("%s is not empty and stays", record.path.c_str());
    return;
  }
  if (errno != ENOENT) faults.push_back(FaultFromErrno("Cannot remove the new folder", record.path));
}

}  // namespace

std::optional<FileFault> PutStagedInPlace(const std::string& target, bool replaces) {
  const std::string staged = StagedName(target);
  if (replaces) {
    const std::string kept = KeptName(target);
    // A kept version there already (or the target renamed aside) comes from an earlier attempt.
    if (::link(target.c_str(), kept.c_str()) != 0 && errno != EEXIST && !(errno == ENOENT && Exists(kept))) {
      // Renamed aside instead: for a moment the target is missing, and the journal covers that.
      if (!RefusesLinks(errno) || ::rename(target.c_str(), kept.c_str()) != 0)
        return FaultFromErrno("Cannot keep the old version of", target);
    }
  }
  if (::rename(staged.c_str(), target.c_str()) != 0) return FaultFromErrno("Cannot replace", target);
  return std::nullopt;
}

std::optional<FileFault> KeepBeforeEdit(const std::string& file, CInstallJournal& journalFile,
                                        JournalContent& journal) {
  for (const JournalRecord& record : journal.records) {
    if (record.path == file && record.kind != Kind::kFolder && record.kind != Kind::kIniEdit) return std::nullopt;
  }
  struct stat st{};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno != ENOENT) return FaultFromErrno("Cannot write", file);
    JournalRecord made{Kind::kIniMade, file, {}, {}, {}};
    if (auto fault = journalFile.Append(JournalRecordLine(made))) return fault;
    journal.records.push_back(std::move(made));
    return std::nullopt;
  }
  JournalRecord kept{Kind::kIniKept, file, {}, {}, {}};
  if (auto fault = journalFile.Append(JournalRecordLine(kept))) return fault;
  journal.records.push_back(std::move(kept));
  const std::string keptName = KeptName(file);
  if (::unlink(keptName.c_str()) != 0 && errno != ENOENT) return FaultFromErrno("Cannot remove", keptName);
  if (::link(file.c_str(), keptName.c_str()) != 0) {
    if (!RefusesLinks(errno) || !S_ISREG(st.st_mode)) return FaultFromErrno("Cannot keep the old version of", file);
    // The edit replaces the file through a rename, so a copy keeps the old bytes as well.
    if (!CopyAside(file, keptName, st)) {
      FileFault fault = FaultFromErrno("Cannot keep the old version of", file);
      ::unlink(keptName.c_str());
      return fault;
    }
  }
  return std::nullopt;
}

std::optional<FileFault> MakeEdit(const JournalRecord& edit, CInstallJournal& journalFile, JournalContent& journal) {
  const std::string what = "Cannot write [" + edit.section + "] " + edit.key + " into";
  if (edit.path.empty()) return FileFault{what, edit.path, ENOENT};  // as writing to no file fails
  if (auto fault = KeepBeforeEdit(edit.path, journalFile, journal)) return fault;
  errno = 0;
  if (!platform::WritePrivateProfileString(edit.section, edit.key, edit.value, edit.path))
    return FaultFromErrno(what, edit.path);
  return std::nullopt;
}

std::optional<FileFault> RollForward(CInstallJournal& journalFile, JournalContent& journal, ReplayCount& count) {
  std::optional<FileFault> first;
  for (const JournalRecord& record : journal.records) {
    if (record.kind != Kind::kReplace && record.kind != Kind::kCreate) continue;
    // A staged file that is gone has taken its name already.
    if (!Exists(StagedName(record.path))) continue;
    if (auto fault = PutStagedInPlace(record.path, record.kind == Kind::kReplace)) {
      Trace("%s", fault->Text().c_str());
      if (!first) first = fault;
      continue;
    }
    ++count.placed;
  }
  if (first) return first;
  std::vector<JournalRecord> edits;
  for (const JournalRecord& record : journal.records)
    if (record.kind == Kind::kIniEdit) edits.push_back(record);
  for (const JournalRecord& edit : edits) {
    if (auto fault = MakeEdit(edit, journalFile, journal)) {
      Trace("%s", fault->Text().c_str());
      return fault;
    }
    ++count.edits;
  }
  return std::nullopt;
}

void DropKeptVersions(const JournalContent& journal) {
  std::vector<const std::string*> kept;
  for (const JournalRecord& record : journal.records) {
    if (record.kind == Kind::kReplace || record.kind == Kind::kIniKept) kept.push_back(&record.path);
  }
  // Removing a file's last name frees its blocks, and a file system that hands freed blocks back
  // to the disk at once waits for the disk every time: removers side by side overlap those waits.
  constexpr std::size_t kRemovers = 8;
  constexpr std::size_t kFilesPerRemover = 32;
  const std::size_t removers = std::min(kRemovers, (kept.size() + kFilesPerRemover - 1) / kFilesPerRemover);
  std::atomic<std::size_t> next{0};
  auto remove = [&] {
    for (std::size_t i = next++; i < kept.size(); i = next++) {
      const std::string name = KeptName(*kept[i]);
      if (::unlink(name.c_str()) != 0 && errno != ENOENT) Trace("%s", FaultFromErrno("Cannot remove", name).Text().c_str());
    }
  };
  std::vector<std::jthread> helpers;
  for (std::size_t n = 1; n < removers; ++n) helpers.emplace_back(remove);
  remove();
}

std::vector<FileFault> RollBack(const JournalContent& journal, ReplayCount& count) {
  std::vector<FileFault> faults;
  const bool renamed = journal.staged;
  for (auto it = journal.records.rbegin(); it != journal.records.rend(); ++it) {
    switch (it->kind) {
      case Kind::kReplace:
      case Kind::kIniKept:
        RollBackReplaced(*it, renamed, count, faults);
        break;
      case Kind::kCreate:
        RollBackCreated(*it, renamed, count, faults);
        break;
      case Kind::kIniMade:
        if (Exists(it->path) && RemoveName(it->path, faults, "Cannot remove the new file")) ++count.removed;
        break;
      case Kind::kFolder:
        RollBackFolder(*it, count, faults);
        break;
      case Kind::kIniEdit:
        break;
    }
  }
  return faults;
}

CFileSystems ChangedFileSystems(const JournalContent& journal) {
  CFileSystems fileSystems;
  for (const JournalRecord& record : journal.records) fileSystems.Add(std::filesystem::path(record.path).parent_path());
  return fileSystems;
}

}  // namespace refitter
