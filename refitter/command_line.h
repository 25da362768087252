#pragma once
// The patch program's command line. A patch is started with no argument (interactive) or with
// exactly "/s" (silent; any other spelling, "/S" or "/s x", is an interactive run as on
// Windows). Options in the Linux manner only print: "-h"/"--help" and "--version"; any other
// argument that starts with '-' is refused before anything is touched. Pure.

#include <string>

namespace refitter {

struct CommandLine {
  enum class Mode { kInteractive, kSilent, kHelp, kVersion, kUsageError };
  Mode mode = Mode::kInteractive;
  std::string badArgument;  // kUsageError: the argument refused
};

CommandLine ParseCommandLine(int argc, const char* const* argv);

// The help text for the program's file name.
std::string UsageText(const std::string& programName);

}  // namespace refitter
