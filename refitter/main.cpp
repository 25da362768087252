// The patch program: "refitter" for an interactive run with its progress dialog, "refitter /s"
// for a silent run that shows nothing, needs no display and leaves its outcome in the result
// log. The exit status is the run's end code (exit_codes.h).

#include <QApplication>
#include <cstdio>

#include "platform/file_version.h"
#include "platform/folders.h"
#include "platform/resources.h"
#include "refitter/command_line.h"
#include "refitter/display_fallback.h"
#include "refitter/patch_profile.h"
#include "refitter/patch_run.h"
#include "refitter/patch_view.h"
#include "refitter/process_control.h"
#include "refitter/refit_trace.h"
#include "refitter/refitter_dlg.h"
#include "refitter/result_log.h"

namespace {

// The patch's version (its FileVersion) and, for a patch, the caption of its profile.
std::string VersionText(const std::filesystem::path& program, const std::string& name) {
  std::string version = platform::FileVersionText(program);
  std::string text = name + " " + (version.empty() ? "(no version)" : version) + "\n";
  // A program file without this resource prints only its name and version, and so does one whose
  // caption is missing, since that reads as NONE.
  if (auto profile = platform::LoadResource(program, "INI", 129)) {
    refitter::ProfileText source(std::string_view(reinterpret_cast<const char*>(profile->data()), profile->size()));
    std::string caption = refitter::ReadPatchProfile(source).caption;
    if (caption != refitter::kNone) text += "patch: " + caption + "\n";
  }
  return text;
}

// The view and the process control are locals here, so both outlive the temporary run that is
// given them; its end code is passed on as the exit status.
int RunSilently(const refitter::PatchEnvironment& environment) {
  refitter::SilentView view;
  refitter::SystemProcessControl processes;
  return refitter::CPatchRun(environment, view, processes).Run().code;
}

}  // namespace

// Help, version and a bad option are answered and return before the environment is built or Qt is
// started, so they need no display. The two run modes leave the switch and go on below it.
int main(int argc, char** argv) {
  const std::filesystem::path program = platform::ExecutablePath();
  // A caller may start a program with an empty argument list, and then argv[0] is null.
  const std::string name = std::filesystem::path(argc > 0 ? argv[0] : "refitter").filename().string();
  const refitter::CommandLine command = refitter::ParseCommandLine(argc, argv);
  switch (command.mode) {
    case refitter::CommandLine::Mode::kHelp:
      std::fputs(refitter::UsageText(name).c_str(), stdout);
      return refitter::kEndOk;
    case refitter::CommandLine::Mode::kVersion:
      std::fputs(VersionText(program, name).c_str(), stdout);
      return refitter::kEndOk;
    case refitter::CommandLine::Mode::kUsageError:
      std::fprintf(stderr, "%s: unknown option '%s'\n%s", name.c_str(), command.badArgument.c_str(),
                   refitter::UsageText(name).c_str());
      return refitter::kEndUsage;
    case refitter::CommandLine::Mode::kInteractive:
    case refitter::CommandLine::Mode::kSilent:
      break;
  }

  refitter::PatchEnvironment environment{program, platform::CommonTemplatesFolder(), platform::WindowsFolder(),
                                         command.mode == refitter::CommandLine::Mode::kSilent};
  if (environment.silent) return RunSilently(environment);

  // Holds the environment by reference and sets it silent before the run reads it. It must not be
  // called once the environment has been moved into the dialog.
  auto fallBack = [&](const std::string& reason) {
    refitter::Tell(name, reason + ": no window is shown; the patch runs as with /s and its outcome goes to " +
                             refitter::ResultLogPath(program).string());
    environment.silent = true;
    return RunSilently(environment);
  };
  // Asked before QApplication exists, because its constructor ends the process when it finds no
  // usable platform plugin. The second check follows the constructor, by which time Qt has loaded
  // its platform.
  if (auto reason = refitter::MissingDisplay()) return fallBack(*reason);
  refitter::AllowWindowlessFallback();
  QApplication app(argc, argv);
  if (auto reason = refitter::WindowlessPlatform()) return fallBack(*reason);
  refitter::CRefitterDlg dialog(std::move(environment));
  return dialog.exec();
}
