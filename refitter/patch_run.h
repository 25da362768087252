#pragma once
// One patch run from the profile to the result, in its 25 steps.
//
// Created and run on one worker thread (the progress dialog's, or the main thread in silent
// mode); it talks to the user only through its PatchView and starts processes only through its
// ProcessControl, both owned by the caller and outliving the run.

#include <filesystem>
#include <string>
#include <vector>

#include "refitter/patch_profile.h"

namespace refitter {

class PatchView;
class ProcessControl;

// End codes of a run.
inline constexpr int kEndOk = 0;
inline constexpr int kEndNotFound = 3;
inline constexpr int kEndVersion = 5;
inline constexpr int kEndCopyFailed = 6;

inline constexpr const char* kTextSuccess = "Updated successfully.";
inline constexpr const char* kTextNoSoftware = "Cann't find the software!";
inline constexpr const char* kTextNoExtraExe = "Cann't find the extra executable!";

struct PatchEnvironment {
  std::filesystem::path program;        // the container: the running program's own file
  std::filesystem::path workFolder;     // the all-users Templates folder
  std::filesystem::path windowsFolder;  // receives the archive's "For Windows" folder
  bool silent = false;
};

// Silent mode: the command line is exactly "/s", nothing more, in that letter case.
bool IsSilentMode(int argc, const char* const* argv);

struct RunResult {
  int code = kEndOk;
  bool succeeded = false;  // the success text is shown: an interactive dialog waits for OK
};

class CPatchRun {
 public:
  CPatchRun(PatchEnvironment environment, PatchView& view, ProcessControl& processes);

  RunResult Run();

 private:
  RunResult Fail(const std::string& text, int code);
  void ReportCopyFailure();
  RunResult AbortCopy();
  bool PrepareWorkFolder();
  void RunCommands(bool afterCopy);
  bool RunExtraExecutables(bool afterCopy);
  bool CopyPart(const std::filesystem::path& source, const std::filesystem::path& to, const std::string& failTrace);
  void DeleteWorkFiles();

  PatchEnvironment m_env;
  PatchView& m_view;
  ProcessControl& m_processes;
  std::filesystem::path m_resultLog;

  PatchProfile m_profile;
  int m_checkVersion = 0;
  std::string m_installFolder;
  std::string m_targetProgram;
  std::filesystem::path m_zipPath;
};

}  // namespace refitter
