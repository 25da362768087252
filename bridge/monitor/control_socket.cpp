/*
 * Builds and parses the request line, and holds the client that sends it. AskBridge writes a
 * RequestLine to the Unix socket and collects bytes until the peer closes; ParseRequest turns such
 * a line back into a request. Both directions go through the JSON helpers, and what RequestLine
 * leaves out ParseRequest reads as empty. The client's socket is non-blocking, so connecting,
 * sending and receiving all wait in WaitFor against one shared deadline.
 */
#include "bridge/monitor/control_socket.h"

#include <json/value.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "bridge/monitor/control_json.h"
#include "platform/unique_fd.h"

namespace monitor {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait forever"; a passed deadline thus
// becomes a plain check.
int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// A signal restarts the wait with the time still left, so interruptions cannot stretch the
// deadline. True can also mean an error or hang-up, which the caller's next socket call reports.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, MsLeft(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

std::filesystem::path ControlSocketPath(const std::filesystem::path& dataFolder, std::string_view objectNamespace) {
  if (objectNamespace.empty()) return dataFolder / "zelbridge.sock";
  // FNV-1a: a namespace may hold any characters and be long; the socket path may not.
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : objectNamespace) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  char name[48];
  // Zero padding gives each hashed name the same length: 10 + 16 + 5 = 31 characters, well within
  // the buffer.
  std::snprintf(name, sizeof(name), "zelbridge-%016" PRIx64 ".sock", hash);
  return dataFolder / name;
}

std::string RequestLine(const ControlRequest& request) {
  Json::Value value(Json::objectValue);
  value["command"] = request.command;
  if (!request.links.empty()) {
    Json::Value& links = value["links"];
    for (const std::string& link : request.links) links.append(link);
  }
  if (!request.form.empty()) value["form"] = request.form;
  return ControlJsonText(value) + "\n";
}

std::optional<ControlRequest> ParseRequest(std::string_view line) {
  if (line.size() > kMaxRequestBytes) return std::nullopt;
  Json::Value value;
  if (!ReadControlJson(line, value)) return std::nullopt;
  // The object check comes first because JsonCpp's lookup by key throws on an array or a number.
  if (!value.isObject() || !value["command"].isString()) return std::nullopt;
  ControlRequest request;
  request.command = value["command"].asString();
  const Json::Value& links = value["links"];
  // A missing member reads as null, so an absent "links" and an explicit null both give an empty
  // list.
  if (!links.isNull()) {
    if (!links.isArray()) return std::nullopt;
    for (const Json::Value& link : links) {
      if (!link.isString()) return std::nullopt;
      request.links.push_back(link.asString());
    }
  }
  const Json::Value& form = value["form"];
  if (!form.isNull()) {
    if (!form.isString()) return std::nullopt;
    request.form = form.asString();
  }
  return request;
}

AskResult AskBridge(const std::filesystem::path& socketPath, const ControlRequest& request, std::string& answer,
                    std::chrono::milliseconds limit) {
  answer.clear();
  const Clock::time_point deadline = Clock::now() + limit;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socketPath.string();
  // An equal length is refused too: the copy below needs one more byte for the terminating zero.
  if (path.size() >= sizeof(address.sun_path)) return AskResult::kNoBridge;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return AskResult::kNoBridge;
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    if (errno == EACCES || errno == EPERM) return AskResult::kRefused;
    if (errno != EINPROGRESS && errno != EAGAIN) return AskResult::kNoBridge;
    if (!WaitFor(fd.Get(), POLLOUT, deadline)) return AskResult::kTimedOut;
    int error = 0;
    socklen_t length = sizeof(error);
    ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) return AskResult::kNoBridge;
  }
  const std::string line = RequestLine(request);
  for (size_t sent = 0; sent < line.size();) {
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
    // process. A send may take only part of the line, hence the offset.
    const ssize_t n = ::send(fd.Get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!WaitFor(fd.Get(), POLLOUT, deadline)) return AskResult::kTimedOut;
    } else {
      return AskResult::kRefused;  // the server closed on us: it refused the peer
    }
  }
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::recv(fd.Get(), buffer, sizeof(buffer), 0);
    if (n > 0) {
      // Tested before appending, so the answer cannot grow past the limit.
      if (answer.size() + static_cast<size_t>(n) > kMaxAnswerBytes) return AskResult::kTooLarge;
      answer.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      // The answer carries no length; the peer's close marks its end.
      return answer.empty() ? AskResult::kRefused : AskResult::kAnswered;
    } else if (errno == EAGAIN || errno == EINTR) {
      if (!WaitFor(fd.Get(), POLLIN, deadline)) return AskResult::kTimedOut;
    } else {
      // Text received so far stays in the answer here and after a timeout, so only kAnswered means
      // it was read to its end.
      return answer.empty() ? AskResult::kRefused : AskResult::kNoBridge;
    }
  }
}

}  // namespace monitor
