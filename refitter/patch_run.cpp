#include "refitter/patch_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/profile.h"
#include "platform/resources.h"
#include "refitter/container.h"
#include "refitter/copy_folder.h"
#include "refitter/native_path.h"
#include "refitter/process_control.h"
#include "refitter/patch_view.h"
#include "refitter/refit_trace.h"
#include "refitter/result_log.h"
#include "refitter/target_lookup.h"
#include "refitter/version_check.h"

namespace refitter {
namespace {

constexpr int kProfileResource = 129;
constexpr int kProductTableResource = 134;
constexpr int kProgressSteps = 7;
constexpr const char* kAllProducts = "ALL";

bool Exists(const std::filesystem::path& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec);
}

void Remove(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

std::string ResourceText(const std::filesystem::path& program, int id) {
  auto bytes = platform::LoadResource(program, "INI", id);
  if (!bytes) return {};
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

void WriteFile(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Numbered(const char* key, std::size_t n) { return key + std::to_string(n); }

// The characters after the first four, which the profiles that use FileSource 1 reserve.
std::string WithoutFirstFour(const std::string& text) {
  std::size_t skip = 0;
  for (int chars = 0; chars < 4 && skip < text.size(); ++chars) {
    ++skip;
    while (skip < text.size() && (static_cast<unsigned char>(text[skip]) & 0xC0) == 0x80) ++skip;
  }
  return text.substr(skip);
}

}  // namespace

bool IsSilentMode(int argc, const char* const* argv) {
  return argc == 2 && std::string_view(argv[1]) == "/s";
}

CPatchRun::CPatchRun(PatchEnvironment environment, PatchView& view, ProcessControl& processes)
    : m_env(std::move(environment)), m_view(view), m_processes(processes), m_resultLog(ResultLogPath(m_env.program)) {}

RunResult CPatchRun::Fail(const std::string& text, int code) {
  if (m_env.silent) WriteResultLog(m_resultLog, text, code);
  else m_view.ShowMessage(text, m_profile.caption);
  return {code, false};
}

void CPatchRun::ReportCopyFailure() {
  std::string text = "Unable to update " + m_env.program.filename().string() +
                     ". Please close all Quenbrook programs and install the update again.";
  if (m_env.silent) WriteResultLog(m_resultLog, text, kEndCopyFailed);
  else m_view.ShowMessage(text, m_profile.caption);
}

// The work files have fixed names, so the folder must belong to this user and be closed to
// everyone else: created 0700 when missing, tightened when ours, refused otherwise.
bool CPatchRun::PrepareWorkFolder() {
  std::error_code ec;
  std::filesystem::create_directories(m_env.workFolder.parent_path(), ec);
  if (::mkdir(m_env.workFolder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st{};
  if (::lstat(m_env.workFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 077) != 0 && ::chmod(m_env.workFolder.c_str(), 0700) != 0) return false;
  return true;
}

void CPatchRun::RunCommands(bool afterCopy) {
  int skipped = afterCopy ? 0 : 1;
  for (std::size_t n = 0; n < m_profile.cmdOrder.size(); ++n) {
    if (LeadingInteger(m_profile.cmdOrder[n]) == skipped) continue;
    std::string line = "cmd.exe /c " + m_profile.cmdText[n];
    Trace(afterCopy ? "Run CMD pos = %s" : "Run CMD pre = %s", line.c_str());
    m_processes.RunHidden(line);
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
      if (!Exists(path)) {
        Trace("%s", kTextNoExtraExe);
        return false;
      }
    } else {
      path = JoinPath(JoinPath(JoinPath(m_env.workFolder.string(), m_profile.zipName), "PosRunExe"),
                      JoinPath(std::to_string(n), NativePath(entry.filePos)));
    }
    if (afterCopy) Trace("Run EX exe = %s", path.c_str());
    m_processes.RunHidden(path);
    m_processes.Sleep(kPollPeriod);
  }
  return true;
}

bool CPatchRun::CopyPart(const std::filesystem::path& source, const std::filesystem::path& to,
                         const std::string& failTrace) {
  Trace("%s", source.c_str());
  if (!Exists(source)) return true;
  if (CopyFolder(source, to, [this](int) { ReportCopyFailure(); }) == 0) return true;
  Trace("%s", failTrace.c_str());
  return false;
}

void CPatchRun::DeleteWorkFiles() {
  std::filesystem::path zip = m_env.workFolder / (m_profile.zipName + ".zip");
  Remove(zip);
  Trace("delete %s", zip.c_str());
  std::error_code ec;
  std::filesystem::remove_all(m_env.workFolder / m_profile.zipName, ec);
}

RunResult CPatchRun::AbortCopy() {
  DeleteWorkFiles();
  return {kEndCopyFailed, false};
}

RunResult CPatchRun::Run() {
  // 1: the profile resource becomes the profile file of steps 1 to 5.
  if (!PrepareWorkFolder()) {
    Trace("Work folder %s is not private", m_env.workFolder.c_str());
    ReportCopyFailure();
    return {kEndCopyFailed, false};
  }
  const std::filesystem::path profileFile = m_env.workFolder / "info.ini";
  Trace("IniPath = %s", profileFile.c_str());
  Remove(profileFile);
  WriteFile(profileFile, ResourceText(m_env.program, kProfileResource));

  // 2, 3: the [Info] keys and the lists.
  ProfileFile profile(profileFile);
  m_profile = ReadPatchProfile(profile);
  m_checkVersion = m_profile.isCheckVer;
  Trace("InstallFile = %s", m_profile.path.c_str());
  for (std::size_t n = 0; n < m_profile.folderDest.size(); ++n)
    Trace("%s = %s", Numbered("FloderDest", n).c_str(), m_profile.folderDest[n].c_str());
  for (std::size_t n = 0; n < m_profile.cmdOrder.size(); ++n)
    Trace("%s = %s", Numbered("CmdOrder", n).c_str(), m_profile.cmdOrder[n].c_str());
  for (std::size_t n = 0; n < m_profile.iniPath.size(); ++n)
    Trace("%s = %s", Numbered("IniIniPath", n).c_str(), m_profile.iniPath[n].c_str());

  // 4, 5: the install folder; then the profile file goes.
  ProductLocation where{m_profile.path, m_profile.regKey, m_profile.isReg, m_profile.fileName, {}, {}};
  m_installFolder = LocateInstallFolder(where, profile, profileFile, m_view);
  Trace("InstallPath = %s", m_installFolder.c_str());
  m_targetProgram = JoinPath(m_installFolder, m_profile.fileName);
  Trace("ExeFullPath = %s", m_targetProgram.c_str());
  Remove(profileFile);

  // 6 to 8
  m_view.SetProgressRange(kProgressSteps);
  std::vector<std::string> products;
  if (m_profile.fileName == kAllProducts) {
    m_checkVersion = 0;
    products = ScanProductTable(m_env.workFolder, ResourceText(m_env.program, kProductTableResource));
  }
  if (!Exists(m_installFolder) && products.empty()) {
    Trace("%s", kTextNoSoftware);
    return Fail(kTextNoSoftware, kEndNotFound);
  }

  // 9 to 11: stop the product, check its version.
  bool kestra = m_installFolder.find("Kestra") != std::string::npos;
  if (kestra) RunVideoManagementStopSet(m_processes);
  if (m_targetProgram.find("Helmboard") != std::string::npos) RunControlCentreStopSet(m_processes);
  m_view.StepProgress();
  if (m_checkVersion != 0 && !VersionAccepted(GetFileVersionString(m_targetProgram), m_profile.checkVersion)) {
    return Fail("Unable to update the software. This patch is only compatible with V" + m_profile.checkVersion + " .",
                kEndVersion);
  }

  // 12, 13: the archive out of the container, then unpacked.
  m_view.StepProgress();
  const std::filesystem::path workZip = m_env.workFolder / (m_profile.zipName + ".zip");
  m_zipPath = workZip;
  Trace("%s", m_zipPath.c_str());
  Remove(m_zipPath);
  Trace("ExportDataToExe 1");
  uint32_t rc = ExportDataToExe(m_env.program, m_zipPath);
  Trace("ExportDataToExe 2, dwRtn = %u", rc);
  if (rc != 0) {
    Trace("ExportDataToExe failed!");
    m_zipPath = m_env.program.parent_path() / (m_profile.zipName + ".zip");
    if (!Exists(m_zipPath)) return {kEndOk, false};
  }
  m_view.StepProgress();
  Trace("ExtractZipFile 1");
  std::error_code ec;
  auto size = std::filesystem::file_size(m_zipPath, ec);
  if (!ec && size != 0) ExtractZipFile(m_zipPath, m_env.workFolder);
  Trace("ExtractZipFile 2");
  m_view.StepProgress();

  // 14, 15: before the copy.
  RunCommands(false);
  if (!RunExtraExecutables(false)) return Fail(kTextNoExtraExe, kEndNotFound);

  // 16 to 18: the copy.
  const std::filesystem::path tree = m_env.workFolder / m_profile.zipName;
  if (!CopyPart(tree / "For Windows", m_env.windowsFolder, "Copy Windows failed")) return AbortCopy();
  if (!CopyPart(tree / "QB-Folder", m_installFolder, "Copy QB-Folder")) return AbortCopy();
  for (std::size_t n = 0; n < m_profile.folderDest.size(); ++n) {
    if (!CopyPart(tree / std::to_string(n), NativePath(m_profile.folderDest[n]), "Copy ex Folder " + std::to_string(n)))
      return AbortCopy();
  }
  m_view.StepProgress();

  // 20 to 22: after the copy.
  if (!RunExtraExecutables(true)) return Fail(kTextNoExtraExe, kEndNotFound);
  RunCommands(true);
  for (std::size_t n = 0; n < m_profile.iniPath.size(); ++n) {
    platform::WritePrivateProfileString(m_profile.iniSection[n], m_profile.iniKeyName[n], m_profile.iniValues[n],
                                        NativePath(m_profile.iniPath[n]));
  }

  // 23 to 25
  m_view.StepProgress();
  DeleteWorkFiles();
  m_view.StepProgress();
  if (kestra) RunVideoManagementRestartSet(m_processes, m_installFolder);
  m_view.ShowSuccess(kTextSuccess);
  if (m_env.silent) WriteResultLog(m_resultLog, kTextSuccess, kEndOk);
  return {kEndOk, true};
}

}  // namespace refitter
