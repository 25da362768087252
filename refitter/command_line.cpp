/*
 * Reduces the argument list to a run mode and builds the usage text, whose exit status part comes
 * from ExitCodeTable. Arguments with a leading dash are dealt with first, then the exact silent
 * form; what remains is interactive.
 */
#include "refitter/command_line.h"

#include <string_view>

#include "refitter/exit_codes.h"

namespace refitter {

CommandLine ParseCommandLine(int argc, const char* const* argv) {
  // The first argument with a dash decides, wherever it stands: "/s --help" prints the help, while
  // "-x --help" is an error about "-x".
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") return {CommandLine::Mode::kHelp, {}};
    if (arg == "--version") return {CommandLine::Mode::kVersion, {}};
    if (arg.starts_with('-')) return {CommandLine::Mode::kUsageError, std::string(arg)};
  }
  // argc counts the program's name, so 2 means a single argument.
  if (argc == 2 && std::string_view(argv[1]) == "/s") return {CommandLine::Mode::kSilent, {}};
  return {CommandLine::Mode::kInteractive, {}};
}

std::string UsageText(const std::string& programName) {
  return "usage: " + programName + " [/s]\n"
         "Applies the patch this program carries to the installed product.\n"
         "  (no argument)  interactive: a progress dialog and message boxes; without a display\n"
         "                 it runs as /s does and says so on standard error\n"
         "  /s             silent: shows nothing and writes the outcome to the result log beside\n"
         "                 the program (its name without the last four characters, plus .log)\n"
         "  -h, --help     this text\n"
         "  --version      the patch's version\n"
         "Exit status:\n" + ExitCodeTable();
}

}  // namespace refitter
