#pragma once
// One patch run from the profile to the result, as a sequence of named steps.
//
// Created and run on one worker thread (the progress dialog's, or the main thread in silent
// mode); it talks to the user only through its PatchView and starts processes only through its
// ProcessControl, both owned by the caller and outliving the run. The run holds the work
// folder's run lock from before its first step until Run returns. Its first step finishes or
// undoes a run that was killed (run_recovery.h); its changes to the installation are
// journalled (install_transaction.h).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "refitter/exit_codes.h"
#include "refitter/file_fault.h"
#include "refitter/install_transaction.h"
#include "refitter/patch_profile.h"
#include "refitter/payload_parts.h"
#include "refitter/payload_result.h"
#include "refitter/payload_staging.h"

namespace refitter {

class PatchView;
class ProcessControl;

inline constexpr const char* kTextSuccess = "Updated successfully.";
inline constexpr const char* kTextNoSoftware = "Cann't find the software!";
inline constexpr const char* kTextNoExtraExe = "Cann't find the extra executable!";

struct PatchEnvironment {
  std::filesystem::path program;        // the container: the running program's own file
  std::filesystem::path workFolder;     // the all-users Templates folder
  std::filesystem::path windowsFolder;  // receives the archive's "For Windows" folder
  bool silent = false;
};

struct RunResult {
  int code = kEndOk;
  bool succeeded = false;  // the success text is shown: an interactive dialog waits for OK
  std::string text;        // what the run said at its end: the result log's ErrorWord
};

class CPatchRun {
 public:
  CPatchRun(PatchEnvironment environment, PatchView& view, ProcessControl& processes);

  [[nodiscard]] RunResult Run();

 private:
  // A step either lets the run go on (nothing) or ends it with a result.
  using StepEnd = std::optional<RunResult>;

  [[nodiscard]] std::optional<FileFault> PrepareWorkFolder();
  [[nodiscard]] RunResult RefuseBusyRun(const std::filesystem::path& lockFile);
  [[nodiscard]] std::string CaptionOfProfile() const;
  [[nodiscard]] RunResult RunSteps();
  [[nodiscard]] StepEnd ReadProfile();
  void LocateTarget();
  [[nodiscard]] StepEnd CheckTargetFound();
  void StopProduct();
  [[nodiscard]] StepEnd CheckInstalledVersion();
  [[nodiscard]] StepEnd UnpackPayload();
  [[nodiscard]] StepEnd RunBeforeCopy();
  [[nodiscard]] StepEnd CopyPayload();
  [[nodiscard]] StepEnd RunAfterCopy();
  [[nodiscard]] StepEnd EditIniFiles();
  [[nodiscard]] RunResult Finish();
  [[nodiscard]] RunResult PutInstallationBack(RunResult failure);
  [[nodiscard]] RunResult Announce(RunResult result);

  void RunCommands(bool afterCopy);
  [[nodiscard]] bool RunExtraExecutables(bool afterCopy);
  void PlanIniEdits();
  void DeleteWorkFiles();

  RunResult Failure(std::string text, int code) const;
  RunResult CopyFailure(const FileFault& fault) const;
  RunResult PayloadFailure(const PayloadResult& problem) const;

  PatchEnvironment m_env;
  PatchView& m_view;
  ProcessControl& m_processes;
  std::filesystem::path m_resultLog;
  std::string m_programName;

  PatchProfile m_profile;
  int m_checkVersion = 0;
  std::string m_installFolder;
  std::string m_targetProgram;
  std::vector<std::string> m_products;  // ALL mode: the folders of installed products
  bool m_productStopped = false;        // the video-management stop set ran
  bool m_versionChecked = false;
  std::filesystem::path m_zipPath;
  std::vector<PayloadPart> m_parts;
  std::vector<StagedPart> m_staged;  // per part
  InstallTransaction m_changes;
};

}  // namespace refitter
