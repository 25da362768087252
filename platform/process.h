#pragma once
// Process creation for command lines written for Windows, and the stand-in for taskkill.
//
// A command line is read the way the programs that wrote it meant it:
//   "cmd.exe /c X"                 X runs through /bin/sh -c (cmd or cmd.exe, any letter case);
//                                  the shell finds programs on PATH only, never in the
//                                  current folder
//   "taskkill /IM NAME [/T] [/F]"  alone or behind cmd.exe /c: done natively in this process
//                                  by KillProcessesByImage, no child is started
//   anything else                  the first word names the program (in double quotes, or
//                                  unquoted, where a path with spaces is tried at each space
//                                  as CreateProcess does); the other words are its arguments
// Children get the caller's environment and current folder, standard input and output on
// /dev/null and the caller's standard error, and no other descriptor.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// What taskkill was asked to do.
struct TaskKill {
  std::string imageName;
  bool tree = false;   // /T: descendants too
  bool force = false;  // /F: SIGKILL instead of SIGTERM
};

// A command line translated: either a program to start or a native taskkill.
struct Command {
  std::vector<std::string> argv;
  std::optional<TaskKill> kill;
};

// The translation described above; an unquoted program path with spaces is looked up in the
// file system. An empty line gives an empty argv.
Command TranslateCommandLine(std::string_view commandLine);

// Exit code of a kill: 0 when a process was signalled, 128 when none had the name (taskkill's
// "not found"), 1 when every signal failed. Matches the image name without regard to ASCII
// letter case against the file name of each process's executable and of its argv[0]; never
// signals the calling process.
[[nodiscard]] int KillProcessesByImage(const TaskKill& request);

// Starts the command line and tests it every pollPeriod until it has ended: the exit code
// (128 + the signal number for a process ended by a signal), the kill's result for a native
// taskkill, or -1 when the process cannot be started. It tests before it sleeps, so it returns
// one poll period after the process ended at the soonest; it has no time-out.
[[nodiscard]] int RunCommandLine(std::string_view commandLine, std::chrono::milliseconds pollPeriod);

// Runs a program with exactly these arguments (no shell, PATH searched when argv[0] has no
// slash) and waits for it: its exit code as RunCommandLine gives it, or -1 when it cannot be
// started. For tools; the patch run uses RunCommandLine.
[[nodiscard]] int RunProgram(const std::vector<std::string>& argv);

}  // namespace platform
