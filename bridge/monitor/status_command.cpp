#include "bridge/monitor/status_command.h"

#include <string>
#include <string_view>
#include <vector>

#include "bridge/health/health_json.h"
#include "bridge/health/status_report.h"
#include "bridge/monitor/control_socket.h"
#include "platform/folders.h"

namespace monitor {

int StatusCommand(std::span<const char* const> arguments, const std::filesystem::path& dataFolder, std::FILE* out,
                  std::FILE* err, std::chrono::milliseconds limit) {
  bool json = false;
  ControlRequest request{"status", {}};
  bool optionsEnd = false;
  for (const char* argument : arguments) {
    const std::string_view word = argument;
    if (!optionsEnd && word == "--json") {
      json = true;
    } else if (!optionsEnd && (word == "--help" || word == "-h")) {
      std::fprintf(out, "Usage: %s\n", kStatusUsage);
      return health::kStatusAllHealthy;
    } else if (!optionsEnd && word == "--") {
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
      std::fprintf(err, "zelbridge status: the bridge on %s did not answer within %lld s\n", socket.c_str(),
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
      return health::kStatusUnknown;
  }
  health::StatusDocument document;
  if (!health::ParseHealthJson(answer, document)) {
    std::fprintf(err, "zelbridge status: the bridge's answer cannot be read: %.200s\n", answer.c_str());
    return health::kStatusUnknown;
  }
  if (json) {
    std::fputs(answer.c_str(), out);
  } else {
    std::fputs(health::StatusTable(document.health, document.summary).c_str(), out);
  }
  for (const std::string& name : document.missing) std::fprintf(err, "zelbridge status: no link %s\n", name.c_str());
  if (!document.missing.empty()) return health::kStatusUnknown;
  return health::StatusExitCode(document.health);
}

}  // namespace monitor
