#pragma once
// The station software starts the bridge with "Service" in its arguments; anything else is a
// user starting it by hand, which only activates a running instance.

#include <span>
#include <string>
#include <string_view>

struct BridgeCommand;

// "Service" anywhere in the argument text, case-sensitive; when the argument text is shorter
// than 2 characters the whole command line (program path included) is searched instead.
[[nodiscard]] bool CommandLineAsksForService(std::string_view argumentText, std::string_view wholeCommandLine);

// The arguments after the program, joined by single blanks.
std::string ArgumentText(int argc, const char* const* argv);
// The program path followed by the argument text.
std::string WholeCommandLine(int argc, const char* const* argv);

// An administrator's request, given as the only argument; anything else follows the station's
// rule above, unless its first word is a command (bridge_commands.h).
enum class BridgeOption { kNone, kHelp, kVersion, kCheck };
BridgeOption ParseBridgeOption(int argc, const char* const* argv);

// The text of --help, with the usage of each first-word command.
std::string BridgeUsage(std::span<const BridgeCommand> commands);
