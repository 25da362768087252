#pragma once
// Commands an administrator gives as the first argument ("zelbridge status --json"). They are
// recognised before the station's rule that an argument containing "Service" starts the
// bridge, and only by their exact first word; every other command line keeps that rule.
// A command plugs in with one entry of the table in bridge_commands.cpp.
//
// A command runs in the calling process, on the main thread, without the instance lock, the
// named events or a window; it reads what it needs and returns the process's exit status.

#include <cstdio>
#include <filesystem>
#include <span>
#include <string_view>

struct BridgeCommandContext {
  std::filesystem::path dataFolder;     // the bridge's data folder (…/Quenbrook)
  std::filesystem::path installFolder;  // the install folder
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// arguments: those after the command word.
using BridgeCommandMain = int (*)(std::span<const char* const> arguments, const BridgeCommandContext& context);

struct BridgeCommand {
  std::string_view word;   // the first argument, matched exactly
  BridgeCommandMain run;
  std::string_view usage;  // lines for --help, each starting "zelbridge WORD"
};

// The program's commands.
std::span<const BridgeCommand> BridgeCommands();

// The command the first argument names in `commands`, or null.
const BridgeCommand* FindBridgeCommand(std::span<const BridgeCommand> commands, int argc, const char* const* argv);

// Runs the named command with the arguments after its word.
int RunBridgeCommand(const BridgeCommand& command, int argc, const char* const* argv,
                     const BridgeCommandContext& context);
