/*
 * Runs one patch over an installed product and turns the outcome into a single result code and
 * text. Run prepares and locks the work folder, repairs an interrupted earlier run and then takes
 * the steps in a fixed order; a step that returns a result ends the sequence. Steps pass their
 * findings on through members: the profile leads to the install folder, the folder to the payload
 * parts, the parts to the staged files. Copied files and settings edits share one
 * InstallTransaction, committed after a good run and rolled back after a failed one.
 */
#include "refitter/patch_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_replace.h"
#include "platform/profile.h"
#include "platform/resources.h"
#include "platform/unique_fd.h"
#include "refitter/container.h"
#include "refitter/copy_folder.h"
#include "refitter/journal_replay.h"
#include "refitter/native_path.h"
#include "refitter/patch_view.h"
#include "refitter/payload_archive.h"
#include "refitter/process_control.h"
#include "refitter/refit_trace.h"
#include "refitter/result_log.h"
#include "refitter/run_lock.h"
#include "refitter/run_recovery.h"
#include "refitter/target_lookup.h"
#include "refitter/version_check.h"

namespace refitter {
namespace {

constexpr int kProfileResource = 129;
constexpr int kProductTableResource = 134;
// Equals the StepProgress calls of a complete run: one in StopProduct, three in UnpackPayload, one
// in CopyPayload and two in Finish, 1 + 3 + 1 + 2 = 7. A call added to or taken from a step must
// change this number too.
constexpr int kProgressSteps = 7;
constexpr const char* kAllProducts = "ALL";
constexpr const char* kKestra = "Kestra";

bool Exists(const std::filesystem::path& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec);
}

// Work files are removed where they can be; one that stays is replaced by the next run.
void Remove(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

std::optional<std::string> ResourceText(const std::filesystem::path& program, int id) {
  auto bytes = platform::LoadResource(program, "INI", id);
  if (!bytes) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

std::optional<FileFault> WriteNewFile(const std::filesystem::path& file, const std::string& bytes) {
  platform::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd || !platform::WriteAll(fd.Get(), bytes.data(), bytes.size())) return FaultFromErrno("Cannot write", file);
  return std::nullopt;
}

std::string Numbered(const char* key, std::size_t n) { return key + std::to_string(n); }

// The characters after the first four, which the profiles that use FileSource 1 reserve.
std::string WithoutFirstFour(const std::string& text) {
  // Counts characters, not bytes: a byte of the form 10xxxxxx continues a UTF-8 character and goes
  // with its lead byte. "ABCDtool.exe" gives "tool.exe"; if one of the four takes two bytes, five
  // bytes are dropped. A text of four characters or fewer gives an empty string.
  std::size_t skip = 0;
  for (int chars = 0; chars < 4 && skip < text.size(); ++chars) {
    ++skip;
    while (skip < text.size() && (static_cast<unsigned char>(text[skip]) & 0xC0) == 0x80) ++skip;
  }
  return text.substr(skip);
}

}  // namespace

// m_env is declared first and so built first; the later members must read it and not the
// parameter, which has been moved from by then.
CPatchRun::CPatchRun(PatchEnvironment environment, PatchView& view, ProcessControl& processes)
    : m_env(std::move(environment)),
      m_view(view),
      m_processes(processes),
      m_resultLog(ResultLogPath(m_env.program)),
      m_programName(m_env.program.filename().string()),
      m_changes(m_env.workFolder) {}

RunResult CPatchRun::Failure(std::string text, int code) const { return {code, false, std::move(text)}; }

RunResult CPatchRun::CopyFailure(const FileFault& fault) const {
  Trace("%s", fault.Text().c_str());
  return Failure("Unable to update " + m_programName +
                     ". Please close all Quenbrook programs and install the update again. " + fault.Text() + ".",
                 kEndCopyFailed);
}

// Separates two kinds of trouble: a file error ends with kEndCopyFailed and advice to try again,
// damage in the patch itself with kEndBrokenPatch.
RunResult CPatchRun::PayloadFailure(const PayloadResult& problem) const {
  if (problem.kind == PayloadResult::Kind::kFileError) return CopyFailure(problem.fault);
  Trace("%s", problem.damage.c_str());
  return Failure("The patch " + m_programName + " is damaged and was not installed: " + problem.damage + ".",
                 kEndBrokenPatch);
}

// The work files have fixed names, so the folder must belong to this user and be closed to
// everyone else: created 0700 when missing, tightened when ours, refused otherwise.
std::optional<FileFault> CPatchRun::PrepareWorkFolder() {
  const std::filesystem::path& work = m_env.workFolder;
  std::error_code ec;
  std::filesystem::create_directories(work.parent_path(), ec);
  if (::mkdir(work.c_str(), 0700) != 0 && errno != EEXIST) return FaultFromErrno("Cannot create the work folder", work);
  struct stat st{};
  // lstat looks at the entry itself, so a symbolic link fails the S_ISDIR test even when it leads
  // to a folder of this user.
  if (::lstat(work.c_str(), &st) != 0) return FaultFromErrno("Cannot read the work folder", work);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return FileFault{"The work folder is not a folder of this user:", work, 0};
  // For example 0755 & 077 is 055, so the folder is closed; 0700 gives 0 and is left alone.
  if ((st.st_mode & 077) != 0 && ::chmod(work.c_str(), 0700) != 0)
    return FaultFromErrno("Cannot close the work folder to other users:", work);
  return std::nullopt;
}

// For the message boxes of the steps before the profile file is read.
std::string CPatchRun::CaptionOfProfile() const {
  auto profileText = ResourceText(m_env.program, kProfileResource);
  return ReadPatchProfile(ProfileText(profileText.value_or(""))).caption;
}

// Another run owns the work files and perhaps the result log: nothing is touched.
RunResult CPatchRun::RefuseBusyRun(const std::filesystem::path& lockFile) {
  // Does not go through Announce, which in silent mode would write the result log the other run
  // may be using.
  std::string text = "Another patch is running (" + lockFile.string() + " is locked); nothing was changed.";
  Tell(m_programName, text);
  if (!m_env.silent) m_view.ShowMessage(text, CaptionOfProfile());
  return Failure(text, kEndAnotherRun);
}

RunResult CPatchRun::Run() {
  if (auto fault = PrepareWorkFolder()) return Announce(CopyFailure(*fault));
  CRunLock lock;
  switch (lock.Take(m_env.workFolder)) {
    case CRunLock::Outcome::kBusy:
      return RefuseBusyRun(lock.Path());
    case CRunLock::Outcome::kFailed:
      return Announce(CopyFailure(lock.Fault()));
    case CRunLock::Outcome::kTaken:
      break;
  }
  // Whatever patch this is: an installation a killed run left half changed is made whole first.
  if (auto fault = RecoverInterruptedRun(m_env.workFolder)) {
    m_profile.caption = CaptionOfProfile();
    fault->action = "An interrupted patch run could not be made whole: " + fault->action;
    return Announce(CopyFailure(*fault));
  }
  if (m_env.silent) {
    // The old log goes before the first step, so that it cannot be taken for the result of this
    // run. If it stays, the run ends without Announce, which would try to write that same file;
    // Tell carries the message instead.
    if (auto fault = RemoveResultLog(m_resultLog)) {
      Tell(m_programName, fault.value().Text() + "; the patch was not started.");
      return Failure(fault->Text(), kEndLogNotWritten);
    }
  }
  RunResult result = RunSteps();
  if (result.succeeded) return Announce(std::move(result));
  return Announce(PutInstallationBack(std::move(result)));
}

// The product is stopped before its files are replaced, and the payload is checked and staged
// before the first profile command runs. Settings are edited after the copy, so an edit lands in a
// file the patch delivers instead of being overwritten by it.
RunResult CPatchRun::RunSteps() {
  if (auto end = ReadProfile()) return *end;
  LocateTarget();
  if (auto end = CheckTargetFound()) return *end;
  StopProduct();
  if (auto end = CheckInstalledVersion()) return *end;
  if (auto end = UnpackPayload()) return *end;
  if (auto end = RunBeforeCopy()) return *end;
  if (auto end = CopyPayload()) return *end;
  if (auto end = RunAfterCopy()) return *end;
  if (auto end = EditIniFiles()) return *end;
  return Finish();
}

// The profile resource becomes the profile file, which lives until the install folder is known.
CPatchRun::StepEnd CPatchRun::ReadProfile() {
  const std::filesystem::path profileFile = m_env.workFolder / "info.ini";
  Trace("IniPath = %s", profileFile.c_str());
  Remove(profileFile);
  auto text = ResourceText(m_env.program, kProfileResource);
  if (!text) return PayloadFailure(PayloadResult::Damaged(m_env.program.string() + " carries no patch profile"));
  if (auto fault = WriteNewFile(profileFile, *text)) return CopyFailure(*fault);

  m_profile = ReadPatchProfile(ProfileFile(profileFile));
  m_checkVersion = m_profile.isCheckVer;
  Trace("InstallFile = %s", m_profile.path.c_str());
  for (std::size_t n = 0; n < m_profile.folderDest.size(); ++n)
    Trace("%s = %s", Numbered("FloderDest", n).c_str(), m_profile.folderDest[n].c_str());
  for (std::size_t n = 0; n < m_profile.cmdOrder.size(); ++n)
    Trace("%s = %s", Numbered("CmdOrder", n).c_str(), m_profile.cmdOrder[n].c_str());
  for (std::size_t n = 0; n < m_profile.iniPath.size(); ++n)
    Trace("%s = %s", Numbered("IniIniPath", n).c_str(), m_profile.iniPath[n].c_str());
  return std::nullopt;
}

void CPatchRun::LocateTarget() {
  const std::filesystem::path profileFile = m_env.workFolder / "info.ini";
  ProductLocation where{m_profile.path, m_profile.regKey, m_profile.isReg, m_profile.fileName, {}, {}};
  // The profile file has to exist during this call: when the user is asked for the folder, the
  // dialog leaves the choice in it as [temp] InstallPath. Only afterwards can it be removed.
  m_installFolder = LocateInstallFolder(where, ProfileFile(profileFile), profileFile, m_view);
  Trace("InstallPath = %s", m_installFolder.c_str());
  m_targetProgram = JoinPath(m_installFolder, m_profile.fileName);
  Trace("ExeFullPath = %s", m_targetProgram.c_str());
  Remove(profileFile);
}

CPatchRun::StepEnd CPatchRun::CheckTargetFound() {
  m_view.SetProgressRange(kProgressSteps);
  // In this mode fileName names no program whose version could be compared, so the check is
  // switched off and the product table decides whether there is anything to patch.
  if (m_profile.fileName == kAllProducts) {
    m_checkVersion = 0;
    m_products = ScanProductTable(m_env.workFolder, ResourceText(m_env.program, kProductTableResource).value_or(""));
  }
  if (Exists(m_installFolder) || !m_products.empty()) return std::nullopt;
  Trace("%s", kTextNoSoftware);
  return Failure(kTextNoSoftware, kEndNotFound);
}

void CPatchRun::StopProduct() {
  m_productStopped = m_installFolder.find(kKestra) != std::string::npos;
  if (m_productStopped) RunVideoManagementStopSet(m_processes);
  if (m_targetProgram.find("Helmboard") != std::string::npos) RunControlCentreStopSet(m_processes);
  m_view.StepProgress();
}

CPatchRun::StepEnd CPatchRun::CheckInstalledVersion() {
  if (m_checkVersion != 0 && !VersionAccepted(GetFileVersionString(m_targetProgram), m_profile.checkVersion)) {
    return Failure("Unable to update the software. This patch is only compatible with V" + m_profile.checkVersion + " .",
                   kEndVersion);
  }
  // Also reached when the check is switched off. PutInstallationBack restarts the stopped product
  // only if this was set before the failure.
  m_versionChecked = true;
  return std::nullopt;
}

// The archive out of the container (or the one beside the program), checked whole and unpacked
// into a fresh tree, before anything of the installation is touched.
CPatchRun::StepEnd CPatchRun::UnpackPayload() {
  m_view.StepProgress();
  // From here on m_zipPath is not empty, which tells PutInstallationBack that there may be work
  // files to delete.
  m_zipPath = m_env.workFolder / (m_profile.zipName + ".zip");
  Trace("%s", m_zipPath.c_str());
  Remove(m_zipPath);
  Trace("ExportDataToExe 1");
  PayloadResult exported = ExportDataToExe(m_env.program, m_zipPath);
  Trace("ExportDataToExe 2, dwRtn = %d", exported.SystemError());
  if (!exported.IsOk()) {
    Trace("ExportDataToExe failed!");
    std::filesystem::path beside = m_env.program.parent_path() / (m_profile.zipName + ".zip");
    if (!Exists(beside)) return PayloadFailure(exported);
    Trace("%s", beside.c_str());
    m_zipPath = beside;
  }
  m_view.StepProgress();

  Trace("ExtractZipFile 1");
  std::error_code ec;
  // Unlike the Remove calls, this one must succeed: files left from an earlier unpacking would lie
  // among the new ones.
  std::filesystem::remove_all(m_env.workFolder / m_profile.zipName, ec);
  if (ec) return CopyFailure({"Cannot remove the old work files", m_env.workFolder / m_profile.zipName, ec.value()});
  CPayloadArchive archive;
  PayloadResult opened = archive.Open(m_zipPath);
  if (!opened.IsOk()) return PayloadFailure(opened);
  std::vector<std::filesystem::path> folderDest;
  for (const std::string& dest : m_profile.folderDest) folderDest.emplace_back(NativePath(dest));
  m_parts = PayloadParts(m_env.windowsFolder, m_installFolder, folderDest);
  PlanIniEdits();
  StagingOutcome staged = StagePayload(archive, m_profile.zipName, m_parts, m_env.workFolder, m_changes, m_staged);
  Trace("ExtractZipFile 2");
  if (!staged.result.IsOk()) {
    if (staged.failedPart && staged.result.kind == PayloadResult::Kind::kFileError)
      Trace("%s", m_parts[*staged.failedPart].failTrace.c_str());
    return PayloadFailure(staged.result);
  }
  // Read to its end: the exported copy goes now, before the flush would write it to disk for
  // nothing. (The ZIP beside the program is never deleted.)
  if (exported.IsOk()) Remove(m_zipPath);
  m_view.StepProgress();
  return std::nullopt;
}

// The edits are planned with the copy, so that a run killed after it makes them as well.
void CPatchRun::PlanIniEdits() {
  // The number of paths governs, so the section, key and value lists must each hold at least as
  // many entries. EditIniFiles later names an edit by its index n alone, so both loops must go
  // through the list in the same order.
  for (std::size_t n = 0; n < m_profile.iniPath.size(); ++n) {
    (void)m_changes.PlanEdit(NativePath(m_profile.iniPath[n]), m_profile.iniSection[n], m_profile.iniKeyName[n],
                             m_profile.iniValues[n]);
  }
}

CPatchRun::StepEnd CPatchRun::RunBeforeCopy() {
  // The reverse of RunAfterCopy: commands first, extra programs second. What these processes
  // change by themselves is not recorded in m_changes.
  RunCommands(false);
  if (!RunExtraExecutables(false)) return Failure(kTextNoExtraExe, kEndNotFound);
  return std::nullopt;
}

// The staged files take their targets' names, once they and the journal say so are on disk.
CPatchRun::StepEnd CPatchRun::CopyPayload() {
  if (auto fault = m_changes.FlushStaged()) return CopyFailure(*fault);
  const std::filesystem::path tree = m_env.workFolder / m_profile.zipName;
  for (std::size_t part = 0; part < m_parts.size(); ++part) {
    Trace("%s", (tree / m_parts[part].folder).c_str());
    if (!m_staged[part].present) continue;
    if (auto fault = CopyFolder(m_staged[part], m_changes)) {
      Trace("%s", m_parts[part].failTrace.c_str());
      return CopyFailure(*fault);
    }
  }
  m_view.StepProgress();
  return std::nullopt;
}

CPatchRun::StepEnd CPatchRun::RunAfterCopy() {
  if (!RunExtraExecutables(true)) return Failure(kTextNoExtraExe, kEndNotFound);
  RunCommands(true);
  return std::nullopt;
}

// Each settings file is kept like a copied file, so a failed edit puts back every file.
CPatchRun::StepEnd CPatchRun::EditIniFiles() {
  for (std::size_t n = 0; n < m_profile.iniPath.size(); ++n) {
    if (auto fault = m_changes.EditSettings(n)) return CopyFailure(*fault);
  }
  return std::nullopt;
}

RunResult CPatchRun::Finish() {
  // Comes before the work files are deleted and the product is started. Nothing after it can make
  // the run a failed one, so Run does not call Rollback on committed changes.
  m_changes.Commit();
  m_view.StepProgress();
  DeleteWorkFiles();
  m_view.StepProgress();
  if (m_productStopped) RunVideoManagementRestartSet(m_processes, m_installFolder);
  return {kEndOk, true, kTextSuccess};
}

// A failed run leaves no file of the patch behind and, once the installation is back as it
// was, starts again what it stopped for the copy.
RunResult CPatchRun::PutInstallationBack(RunResult failure) {
  std::vector<FileFault> left = m_changes.Rollback();
  if (!left.empty()) {
    failure.text += " Not put back:";
    for (const FileFault& fault : left) {
      Trace("%s", fault.Text().c_str());
      failure.text += " " + fault.Text() + ";";
    }
    // Each fault was added with a semicolon; the last one becomes the full stop, so two faults
    // read "Not put back: A; B."
    failure.text.back() = '.';
  }
  if (!m_zipPath.empty()) DeleteWorkFiles();
  // With a file not put back the product stays stopped, rather than being started on a mixture of
  // old and new files.
  if (m_productStopped && m_versionChecked && left.empty()) RunVideoManagementRestartSet(m_processes, m_installFolder);
  return failure;
}

RunResult CPatchRun::Announce(RunResult result) {
  if (result.succeeded) m_view.ShowSuccess(result.text);
  else if (!m_env.silent) m_view.ShowMessage(result.text, m_profile.caption);
  if (!m_env.silent) return result;
  if (auto fault = WriteResultLog(m_resultLog, result.text, result.code)) {
    Tell(m_programName, fault->Text() + "; the run ended with " + std::to_string(result.code) + ": " + result.text);
    // The log is how a silent run reports, so losing it replaces even a good code. The text and
    // succeeded keep the real outcome, and Tell has already passed on the original code.
    result.code = kEndLogNotWritten;
  }
  return result;
}

void CPatchRun::RunCommands(bool afterCopy) {
  // This is the order to leave out, not the one to run: before the copy entries with 1 are
  // skipped, after it those with 0. An entry with 2 matches neither and runs in both phases.
  int skipped = afterCopy ? 0 : 1;
  for (std::size_t n = 0; n < m_profile.cmdOrder.size(); ++n) {
    if (LeadingInteger(m_profile.cmdOrder[n]) == skipped) continue;
    std::string line = "cmd.exe /c " + m_profile.cmdText[n];
    Trace(afterCopy ? "Run CMD pos = %s" : "Run CMD pre = %s", line.c_str());
    // A profile command's exit code means nothing the run could act on: it is never read.
    (void)m_processes.RunHidden(line);
    m_processes.Sleep(kPollPeriod);
  }
}

bool CPatchRun::RunExtraExecutables(bool afterCopy) {
  int skipped = afterCopy ? 0 : 1;
  for (std::size_t n = 0; n < m_profile.posRun.size(); ++n) {
    const PosRunEntry& entry = m_profile.posRun[n];
    if (entry.order == skipped) continue;
    std::string path;
    if (entry.fileSource == 1) {
      std::string shortened = WithoutFirstFour(entry.filePos);
      if (afterCopy) {
        Trace("exExeInfo[%zu].iFileSource = 1", n);
        Trace("strRunExE = %s", entry.filePos.c_str());
        Trace("strRunExE = %s", shortened.c_str());
      }
      path = JoinPath(m_installFolder, NativePath(shortened));
      if (afterCopy) Trace("%s", path.c_str());
      // Only a program in the install folder is looked for beforehand. Entries earlier in the list
      // have already run when this returns false and ends the patch.
      if (!Exists(path)) {
        Trace("%s", kTextNoExtraExe);
        return false;
      }
    } else {
      // Other sources come from the unpacked tree, in a folder named by the entry's index: entry 2
      // with filePos "setup.exe" is PosRunExe/2/setup.exe below the zipName folder. The tree must
      // therefore stay until the programs after the copy have run.
      path = JoinPath(JoinPath(JoinPath(m_env.workFolder.string(), m_profile.zipName), "PosRunExe"),
                      JoinPath(std::to_string(n), NativePath(entry.filePos)));
    }
    if (afterCopy) Trace("Run EX exe = %s", path.c_str());
    // As with the commands: an extra program that fails to start or fails is not the patch's failure.
    (void)m_processes.RunHidden(path);
    m_processes.Sleep(kPollPeriod);
  }
  return true;
}

void CPatchRun::DeleteWorkFiles() {
  // Built from the work folder and not taken from m_zipPath, which may name the ZIP beside the
  // program, a file that has to stay.
  std::filesystem::path zip = m_env.workFolder / (m_profile.zipName + ".zip");
  Remove(zip);
  Trace("delete %s", zip.c_str());
  std::error_code ec;
  std::filesystem::remove_all(m_env.workFolder / m_profile.zipName, ec);
}

}  // namespace refitter
