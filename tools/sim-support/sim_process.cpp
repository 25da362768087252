/*
 * Runs a simulator as a child process and talks to its control port over HTTP. Start writes the
 * optional config file, spawns the program with its standard output on a pipe, and reads until the
 * ready line is complete; EndpointAfter then picks addresses out of that text. ControlCommand
 * needs only a port and shares no state with SimProcess. The destructor undoes whatever Start got
 * done, so a failed Start needs no cleanup by the caller.
 */
#include "tools/sim-support/sim_process.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <json/reader.h>
#include <json/writer.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

extern char** environ;

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;

// The newline after the marker is required because a read may end in the middle of the line, for
// instance halfway through a port number.
bool HasReadyLine(const std::string& text, std::string_view marker) {
  size_t at = text.find(marker);
  return at != std::string::npos && text.find('\n', at) != std::string::npos;
}

// libcurl takes any return value other than the number of bytes offered as an error and aborts the
// transfer.
size_t Append(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

SimEndpoint EndpointAfter(const std::string& line, std::string_view key) {
  SimEndpoint endpoint;
  size_t at = line.find(key);
  if (at == std::string::npos) return endpoint;
  size_t start = at + key.size();
  size_t colon = line.find(':', start);
  if (colon == std::string::npos) return endpoint;
  endpoint.address = line.substr(start, colon - start);
  endpoint.port = static_cast<uint16_t>(std::strtoul(line.c_str() + colon + 1, nullptr, 10));
  return endpoint;
}

SimProcess::~SimProcess() {
  // The guard matters: m_pid is -1 while nothing runs, and kill with -1 would signal every process
  // the user may signal.
  if (m_pid > 0) {
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
  }
  if (!m_configFile.empty()) ::unlink(m_configFile.c_str());
}

bool SimProcess::Start(const std::string& program, const std::vector<std::string>& args,
                       const std::string& configJson, std::string_view readyMarker,
                       std::chrono::milliseconds timeout, std::string* error) {
  auto fail = [error](std::string why) {
    if (error) *error = std::move(why);
    return false;
  };
  std::vector<std::string> argv{program};
  if (!configJson.empty()) {
    char name[] = "/tmp/recorder-sim-config-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0) return fail("cannot create the config file");
    // Recorded before the write, so that the destructor removes the file even when writing fails.
    m_configFile = name;
    bool written = ::write(fd, configJson.data(), configJson.size()) ==
                   static_cast<ssize_t>(configJson.size());
    ::close(fd);
    if (!written) return fail("cannot write the config file");
    argv.insert(argv.end(), {"--config", name});
  }
  argv.insert(argv.end(), args.begin(), args.end());

  int out[2];
  // O_CLOEXEC keeps the two pipe ends out of the child. The copy that dup2 makes on standard
  // output does not inherit the flag and stays open.
  if (::pipe2(out, O_CLOEXEC) != 0) return fail("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> raw;
  // The pointers lead into the strings of argv, which must not change until the spawn is done.
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  int spawned = ::posix_spawn(&m_pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    // The pid is unspecified after a failed spawn, so it is reset to keep the destructor from
    // signalling a stranger.
    m_pid = -1;
    return fail("cannot start " + program);
  }

  Clock::time_point deadline = Clock::now() + timeout;
  char chunk[4096];
  while (!HasReadyLine(m_output, readyMarker)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the time left, computed afresh,
    // decides whether to stop.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(out[0], chunk, sizeof(chunk));
    // The parent has closed its own write end, so a child that exits early shows up here as end of
    // file instead of using up the whole timeout.
    if (n <= 0) break;
    m_output.append(chunk, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (!HasReadyLine(m_output, readyMarker))
    return fail("no ready line from " + program + ": '" + m_output + "'");
  return true;
}

bool ControlCommand(uint16_t port, std::string_view name, const Json::Value& args,
                    Json::Value* reply) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  std::string body = Json::writeString(writer, args);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/control/";
  url.append(name);
  double waitFor = args.isObject() && args["timeout"].isNumeric() ? args["timeout"].asDouble() : 0;

  CURL* easy = curl_easy_init();
  if (!easy) return false;
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would not work with several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  // libcurl does not copy the body, so it must live until curl_easy_perform returns.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // Ten seconds are added to the command's own timeout so that the simulator can answer first: a
  // timeout of 5 gives 15000 ms, none gives 10000 ms.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>((waitFor + 10) * 1000));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
  CURLcode result = curl_easy_perform(easy);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  if (result != CURLE_OK) return false;

  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value parsed;
  if (!reader->parse(answer.data(), answer.data() + answer.size(), &parsed, nullptr)) return false;
  if (!parsed.isObject()) return false;
  if (reply) *reply = parsed;
  return parsed["ok"].asBool();
}

}  // namespace sim
