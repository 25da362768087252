/*
 * Keeps the table of administrator commands, looks up the entry that the first argument names, and
 * runs it with the arguments after it; the run step relies on the lookup having found argc to be
 * at least 2.
 */
#include "bridge/shell/bridge_commands.h"

#include "bridge/shell/trust_command.h"

#include <vector>

#include "bridge/monitor/status_command.h"

std::span<const BridgeCommand> BridgeCommands() {
  // One entry per command; the table's order is the order of --help.
  static const std::vector<BridgeCommand> commands = {
      {"status",
       [](std::span<const char* const> arguments, const BridgeCommandContext& context) {
         // Adapts StatusCommand, which takes the folder and the two streams singly, to the
         // BridgeCommandMain signature.
         return monitor::StatusCommand(arguments, context.dataFolder, context.out, context.err);
       },
       monitor::kStatusUsage},
      {"trust-station", TrustStationCommand, kTrustStationUsage},
      {"trust-recorder", TrustRecorderCommand, kTrustRecorderUsage},
  };
  return commands;
}

const BridgeCommand* FindBridgeCommand(std::span<const BridgeCommand> commands, int argc,
                                       const char* const* argv) {
  if (argc < 2 || argv[1] == nullptr) return nullptr;
  const std::string_view word = argv[1];
  if (word.empty()) return nullptr;
  for (const BridgeCommand& command : commands) {
    if (command.run != nullptr && command.word == word) return &command;
  }
  return nullptr;
}

int RunBridgeCommand(const BridgeCommand& command, int argc, const char* const* argv,
                     const BridgeCommandContext& context) {
  // For {"zelbridge", "status", "--json"} argc is 3, so the span starts at argv[2] and holds one
  // argument.
  return command.run(std::span<const char* const>(argv + 2, static_cast<size_t>(argc - 2)), context);
}
