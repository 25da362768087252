#pragma once
// Where a running bridge answers the administrator's commands (`zelbridge status`): a Unix
// socket in its data folder, named after the object namespace, so that the bridge of the same
// data folder and namespace is the one asked. The socket is readable and writable for the
// bridge's user and group only; the server checks each peer's credentials as well. No network.
//
// The exchange: the client sends one request line of JSON
// ({"command":"status","links":[...],"form":"table"})
// of at most kMaxRequestBytes, the server answers (for status: monitor/status_answer.h) and closes.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace monitor {

inline constexpr std::size_t kMaxRequestBytes = 64 * 1024;
inline constexpr std::size_t kMaxAnswerBytes = 64 * 1024 * 1024;

// "<data folder>/zelbridge.sock", or "zelbridge-<hash of the namespace>.sock" under a
// namespace.
std::filesystem::path ControlSocketPath(const std::filesystem::path& dataFolder, std::string_view objectNamespace);

struct ControlRequest {
  std::string command;
  std::vector<std::string> links;
  std::string form;  // how the answer is written ("table", "json"); empty: the command's own
};

// The request line (with its line feed), and back. Parsing is bounded and refuses anything
// that is not an object with a string "command" and, if present, an array of strings "links"
// and a string "form".
std::string RequestLine(const ControlRequest& request);
[[nodiscard]] std::optional<ControlRequest> ParseRequest(std::string_view line);

enum class AskResult { kAnswered, kNoBridge, kRefused, kTooLarge, kTimedOut };

// Sends the request and reads the whole answer within the time limit. kNoBridge: nothing
// listens there (no socket, or a socket nobody holds); kRefused: the socket exists but this
// user may not use it.
AskResult AskBridge(const std::filesystem::path& socketPath, const ControlRequest& request, std::string& answer,
                    std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace monitor
