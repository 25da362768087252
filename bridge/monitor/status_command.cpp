/*
 * Runs the status command: it turns the arguments into a request, asks the bridge over its control
 * socket, and splits the answer into a body for `out` and a head that decides the exit status.
 * Failures go to `err` and return kStatusUnknown.
 */
#include "bridge/monitor/status_command.h"

#include <string>
#include <string_view>
#include <vector>

#include "bridge/health/status_report.h"
#include "bridge/monitor/control_socket.h"
#include "bridge/monitor/status_answer.h"
#include "platform/folders.h"

namespace monitor {

int StatusCommand(std::span<const char* const> arguments, const std::filesystem::path& dataFolder, std::FILE* out,
                  std::FILE* err, std::chrono::milliseconds limit) {
  ControlRequest request{"status", {}, "table"};
  bool optionsEnd = false;
  for (const char* argument : arguments) {
    const std::string_view word = argument;
    if (!optionsEnd && word == "--json") {
      request.form = "json";
    } else if (!optionsEnd && (word == "--help" || word == "-h")) {
      // Help returns as soon as it is reached, before later arguments are looked at and without
      // asking the bridge.
      std::fprintf(out, "Usage: %s\n", kStatusUsage);
      return health::kStatusAllHealthy;
    } else if (!optionsEnd && word == "--") {
      // After "--" every word is a link name, so "-- --json" asks for a link called "--json".
      optionsEnd = true;
    } else if (!optionsEnd && word.starts_with("-")) {
      std::fprintf(err, "zelbridge status: unknown option %s\nUsage: %s\n", argument, kStatusUsage);
      return health::kStatusUnknown;
    } else {
      request.links.emplace_back(word);
    }
  }

  const std::filesystem::path socket = ControlSocketPath(dataFolder, platform::ObjectNamespace());
  std::string answer;
  switch (AskBridge(socket, request, answer, limit)) {
    case AskResult::kAnswered:
      break;
    case AskResult::kNoBridge:
      std::fprintf(err, "zelbridge status: no bridge answers on %s\n", socket.c_str());
      return health::kStatusUnknown;
    case AskResult::kRefused:
      std::fprintf(err,
                   "zelbridge status: the bridge does not answer this user on %s (run it as root, as the bridge's "
                   "user or as a member of its group)\n",
                   socket.c_str());
      return health::kStatusUnknown;
    case AskResult::kTooLarge:
      std::fprintf(err, "zelbridge status: the bridge's answer on %s is too large\n", socket.c_str());
      return health::kStatusUnknown;
    case AskResult::kTimedOut:
      // The cast cuts off fractions: a limit of 1500 ms is reported as 1 s.
      std::fprintf(err, "zelbridge status: the bridge on %s did not answer within %lld s\n", socket.c_str(),
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
      return health::kStatusUnknown;
  }
  const std::optional<SplitAnswer> split = SplitStatusAnswer(answer);
  if (!split) {
    // At most 200 bytes of an unreadable answer are shown.
    std::fprintf(err, "zelbridge status: the bridge's answer cannot be read: %.200s\n", answer.c_str());
    return health::kStatusUnknown;
  }
  // The body is written by its length, since a view has no terminator of its own. It is printed
  // even when some names are missing.
  std::fwrite(split->body.data(), 1, split->body.size(), out);
  for (const std::string& name : split->head.missing) std::fprintf(err, "zelbridge status: no link %s\n", name.c_str());
  // A missing name overrides the exit code in the head, even if the links that were found are
  // healthy.
  if (!split->head.missing.empty()) return health::kStatusUnknown;
  return split->head.exitCode;
}

}  // namespace monitor
