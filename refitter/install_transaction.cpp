#include "refitter/install_transaction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "refitter/journal_replay.h"
#include "refitter/refit_trace.h"

namespace refitter {
namespace {

using Kind = JournalRecord::Kind;

// As the journal holds paths: a killed run's next run may have another current folder.
std::optional<std::string> Absolute(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec || absolute.empty()) return std::nullopt;
  return absolute.string();
}

}  // namespace

InstallTransaction::InstallTransaction(std::filesystem::path workFolder) : m_journalFile(std::move(workFolder)) {}

InstallTransaction::~InstallTransaction() = default;

std::optional<FileFault> InstallTransaction::PlanFolder(const std::filesystem::path& folder) {
  // mkdir("") fails so (an install folder that was not found).
  auto absolute = Absolute(folder);
  if (!absolute) return FileFault{"Cannot create the folder", folder, ENOENT};
  if (!m_plannedFolders.insert(folder).second) return std::nullopt;
  struct stat st{};
  if (::lstat(folder.c_str(), &st) == 0) return std::nullopt;  // as mkdir would: whatever is there is taken
  if (errno != ENOENT) return FaultFromErrno("Cannot create the folder", folder);
  m_journal.records.push_back({Kind::kFolder, std::move(*absolute), {}, {}, {}});
  return std::nullopt;
}

std::variant<std::size_t, FileFault> InstallTransaction::PlanFile(const std::filesystem::path& given) {
  auto absolute = Absolute(given);
  if (!absolute) return FileFault{"Cannot write", given, ENOENT};
  const std::string& target = *absolute;
  PlannedFile file;
  struct stat st{};
  Kind kind = Kind::kReplace;
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return FaultFromErrno("Cannot write", target);
    kind = Kind::kCreate;
  } else if (S_ISDIR(st.st_mode)) {
    return FileFault{"Cannot replace", target, EISDIR};
  } else if (S_ISREG(st.st_mode)) {
    file.keepsMode = true;
    file.mode = st.st_mode & 07777;
    file.uid = st.st_uid;
    file.gid = st.st_gid;
  }
  file.record = m_journal.records.size();
  m_journal.records.push_back({kind, target, {}, {}, {}});
  m_files.push_back(file);
  return m_files.size() - 1;
}

std::size_t InstallTransaction::PlanEdit(const std::filesystem::path& file, std::string section, std::string key,
                                         std::string value) {
  // An edit of no file stays one: it fails when it is made, as the run would.
  m_edits.push_back(m_journal.records.size());
  m_journal.records.push_back(
      {Kind::kIniEdit, Absolute(file).value_or(file.string()), std::move(section), std::move(key), std::move(value)});
  return m_edits.size() - 1;
}

std::optional<FileFault> InstallTransaction::Begin() {
  if (auto fault = m_journalFile.Create(m_journal.records)) return fault;
  for (const JournalRecord& record : m_journal.records) {
    if (record.kind != Kind::kFolder) continue;
    if (::mkdir(record.path.c_str(), 0755) != 0 && errno != EEXIST)
      return FaultFromErrno("Cannot create the folder", record.path);
  }
  m_fileSystems = ChangedFileSystems(m_journal);
  return std::nullopt;
}

std::variant<platform::UniqueFd, FileFault> InstallTransaction::StageFile(std::size_t target) {
  const std::string& path = Target(target);
  // What an older run left under these names goes first.
  const std::string staged = StagedName(path);
  const std::string kept = KeptName(path);
  if (::unlink(staged.c_str()) != 0 && errno != ENOENT) return FaultFromErrno("Cannot remove", staged);
  if (::unlink(kept.c_str()) != 0 && errno != ENOENT) return FaultFromErrno("Cannot remove", kept);
  platform::UniqueFd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return FaultFromErrno("Cannot create a file beside", path);
  return fd;
}

std::optional<FileFault> InstallTransaction::FinishStaged(std::size_t target, platform::UniqueFd fd, mode_t newMode,
                                                          std::optional<time_t> mtime) {
  const PlannedFile& file = m_files[target];
  const std::string& path = Target(target);
  // The owner before the bits: a change of owner drops set-user-ID bits.
  if (file.keepsMode && (file.uid != ::geteuid() || file.gid != ::getegid()))
    (void)::fchown(fd.Get(), file.uid, file.gid);  // only root may, and then the owner stays
  if (::fchmod(fd.Get(), file.keepsMode ? file.mode : (newMode & 0777)) != 0)
    return FaultFromErrno("Cannot set the permissions of", path);
  if (mtime) {
    timespec times[2] = {{*mtime, 0}, {*mtime, 0}};
    (void)::futimens(fd.Get(), times);  // a time stamp is no reason to fail the patch
  }
  // The disk starts on it now, while the next file is inflated, so that little is left to wait
  // for at the flush.
  (void)::sync_file_range(fd.Get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  return std::nullopt;
}

std::optional<FileFault> InstallTransaction::FlushStaged() {
  // The staged names and new folders as well, or a finishing run after a power cut would find
  // targets without their new versions.
  if (auto fault = m_fileSystems.Sync()) return fault;
  if (auto fault = m_journalFile.Append(JournalStateLine(kJournalStaged))) return fault;
  m_journal.staged = true;
  return std::nullopt;
}

std::optional<FileFault> InstallTransaction::PutInPlace(std::size_t target) {
  const JournalRecord& record = m_journal.records[m_files[target].record];
  return PutStagedInPlace(record.path, record.kind == Kind::kReplace);
}

std::optional<FileFault> InstallTransaction::EditSettings(std::size_t edit) {
  const JournalRecord record = m_journal.records[m_edits[edit]];
  return MakeEdit(record, m_journalFile, m_journal);
}

void InstallTransaction::Commit() {
  if (!Begun()) return;
  DropKeptVersions(m_journal);
  if (auto fault = m_fileSystems.Sync()) {
    Trace("%s; the journal stays for the next run", fault->Text().c_str());
    return;
  }
  if (auto fault = m_journalFile.Remove()) Trace("%s", fault->Text().c_str());
}

std::vector<FileFault> InstallTransaction::Rollback() {
  if (!Begun()) return {};
  if (m_journal.staged && !m_journal.undo) {
    // Were this mark lost, a kill while putting back would have the next run finish the run.
    if (auto fault = m_journalFile.Append(JournalStateLine(kJournalUndo))) Trace("%s", fault->Text().c_str());
    m_journal.undo = true;
  }
  ReplayCount count;
  std::vector<FileFault> faults = RollBack(m_journal, count);
  if (auto fault = m_fileSystems.Sync()) {
    // Not on disk: the journal stays, so that the next run undoes the run again.
    Trace("%s; the journal stays for the next run", fault->Text().c_str());
    return faults;
  }
  if (faults.empty()) {
    if (auto fault = m_journalFile.Remove()) faults.push_back(*fault);
  }
  return faults;
}

}  // namespace refitter
