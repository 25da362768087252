#include "tools/raysharp-sim/sim_driver.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <json/reader.h>
#include <json/writer.h>

#include "platform/folders.h"

extern char** environ;

namespace sim {
namespace {

size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Reads one line from fd within the deadline.
bool ReadLine(int fd, std::string& line, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
}

uint16_t PortAfter(const std::string& line, const std::string& key) {
  size_t at = line.find(key);
  if (at == std::string::npos) return 0;
  size_t colon = line.find(':', at + key.size());
  if (colon == std::string::npos) return 0;
  return static_cast<uint16_t>(std::strtoul(line.c_str() + colon + 1, nullptr, 10));
}

}  // namespace

std::string RaysharpSim::ProgramPath() {
  return (platform::ExecutablePath().parent_path() / "raysharp-sim").string();
}

std::unique_ptr<RaysharpSim> RaysharpSim::Launch(const std::vector<std::string>& args,
                                                 const std::string& configJson,
                                                 std::string* error) {
  std::unique_ptr<RaysharpSim> sim(new RaysharpSim());
  std::vector<std::string> argv{ProgramPath()};
  if (!configJson.empty()) {
    char name[] = "/tmp/raysharp-sim-config-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0) {
      if (error) *error = "cannot create the config file";
      return nullptr;
    }
    bool written = ::write(fd, configJson.data(), configJson.size()) ==
                   static_cast<ssize_t>(configJson.size());
    ::close(fd);
    sim->m_configFile = name;
    if (!written) {
      if (error) *error = "cannot write the config file";
      return nullptr;
    }
    argv.push_back("--config");
    argv.push_back(name);
  }
  argv.insert(argv.end(), args.begin(), args.end());

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    if (error) *error = "pipe failed";
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  int spawned = ::posix_spawn(&sim->m_pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    sim->m_pid = -1;
    if (error) *error = "cannot start " + argv[0];
    return nullptr;
  }
  std::string line;
  bool ready = ReadLine(out[0], line, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  ::close(out[0]);
  sim->m_apiPort = PortAfter(line, "api=");
  sim->m_controlPort = PortAfter(line, "control=");
  if (!ready || !sim->m_apiPort || !sim->m_controlPort) {
    if (error) *error = "no ready line from the simulator: '" + line + "'";
    return nullptr;
  }
  return sim;
}

RaysharpSim::~RaysharpSim() {
  if (m_pid > 0) {
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
  }
  if (!m_configFile.empty()) ::unlink(m_configFile.c_str());
}

bool RaysharpSim::Command(std::string_view name, const Json::Value& args, Json::Value* reply) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  std::string body = Json::writeString(writer, args);
  std::string url = "http://127.0.0.1:" + std::to_string(m_controlPort) + "/control/";
  url.append(name);
  double waitFor = args.isObject() && args["timeout"].isNumeric() ? args["timeout"].asDouble() : 0;

  std::string answer;
  CURL* easy = curl_easy_init();
  if (!easy) return false;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>((waitFor + 10) * 1000));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
  CURLcode result = curl_easy_perform(easy);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  if (result != CURLE_OK) return false;

  Json::Value parsed;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(answer.data(), answer.data() + answer.size(), &parsed, nullptr)) return false;
  if (reply) *reply = parsed;
  return parsed.isObject() && parsed["ok"].asBool();
}

bool RaysharpSim::WaitForCount(std::string_view path, int count, double timeoutSeconds) {
  Json::Value args;
  args["path"] = std::string(path);
  args["count"] = count;
  args["timeout"] = timeoutSeconds;
  return Command("wait", args);
}

int RaysharpSim::Count(std::string_view path) {
  Json::Value args;
  args["since"] = -1;
  Json::Value reply;
  if (!Command("stats", args, &reply)) return 0;
  return reply["counters"].get(std::string(path), 0).asInt();
}

Json::Value RaysharpSim::Requests(int since) {
  Json::Value args;
  args["since"] = since;
  Json::Value reply;
  if (!Command("stats", args, &reply)) return Json::arrayValue;
  return reply["requests"];
}

}  // namespace sim
