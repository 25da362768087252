#include "tools/uniview-sim/sim_driver.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <json/reader.h>
#include <json/writer.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "platform/folders.h"

extern char** environ;

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;

// Everything the child writes until it prints the control line, or the deadline passes.
std::string ReadUntilControlLine(int fd, Clock::time_point deadline) {
  std::string text;
  char chunk[4096];
  while (text.find("uniview-sim control=") == std::string::npos ||
         text.find('\n', text.find("uniview-sim control=")) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  return text;
}

// "host:port" after `key` in a line; port 0 when it is not there.
UniviewSim::Recorder Endpoint(const std::string& line, const std::string& key) {
  UniviewSim::Recorder endpoint;
  size_t at = line.find(key);
  if (at == std::string::npos) return endpoint;
  size_t start = at + key.size();
  size_t colon = line.find(':', start);
  if (colon == std::string::npos) return endpoint;
  endpoint.address = line.substr(start, colon - start);
  endpoint.port = static_cast<uint16_t>(std::strtoul(line.c_str() + colon + 1, nullptr, 10));
  return endpoint;
}

size_t Append(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

std::string UniviewSim::ProgramPath() {
  return (platform::ExecutablePath().parent_path() / "uniview-sim").string();
}

std::unique_ptr<UniviewSim> UniviewSim::Launch(const std::vector<std::string>& args,
                                               const std::string& configJson,
                                               std::string* error) {
  auto fail = [error](std::string why) {
    if (error) *error = std::move(why);
    return nullptr;
  };
  std::unique_ptr<UniviewSim> sim(new UniviewSim());
  std::vector<std::string> argv{ProgramPath()};
  if (!configJson.empty()) {
    char name[] = "/tmp/uniview-sim-config-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0) return fail("cannot create the config file");
    sim->m_configFile = name;
    bool written = ::write(fd, configJson.data(), configJson.size()) ==
                   static_cast<ssize_t>(configJson.size());
    ::close(fd);
    if (!written) return fail("cannot write the config file");
    argv.insert(argv.end(), {"--config", name});
  }
  argv.insert(argv.end(), args.begin(), args.end());

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return fail("pipe failed");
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
    return fail("cannot start " + argv[0]);
  }
  std::string text = ReadUntilControlLine(out[0], Clock::now() + std::chrono::seconds(30));
  ::close(out[0]);

  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("recorder ", 0) == 0) sim->m_recorders.push_back(Endpoint(line, "api="));
    if (line.rfind("uniview-sim ", 0) == 0) sim->m_controlPort = Endpoint(line, "control=").port;
  }
  if (!sim->m_controlPort || sim->m_recorders.empty())
    return fail("no ready line from the simulator: '" + text + "'");
  return sim;
}

UniviewSim::~UniviewSim() {
  if (m_pid > 0) {
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
  }
  if (!m_configFile.empty()) ::unlink(m_configFile.c_str());
}

bool UniviewSim::Command(std::string_view name, const Json::Value& args, Json::Value* reply) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  std::string body = Json::writeString(writer, args);
  std::string url = "http://127.0.0.1:" + std::to_string(m_controlPort) + "/control/";
  url.append(name);
  double waitFor = args.isObject() && args["timeout"].isNumeric() ? args["timeout"].asDouble() : 0;

  CURL* easy = curl_easy_init();
  if (!easy) return false;
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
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

bool UniviewSim::WaitForCount(int index, std::string_view counter, int count,
                              double timeoutSeconds) {
  Json::Value args;
  args["recorder"] = index;
  args["counter"] = std::string(counter);
  args["count"] = count;
  args["timeout"] = timeoutSeconds;
  return Command("wait", args);
}

Json::Value UniviewSim::Stats(int index) {
  Json::Value args;
  args["recorder"] = index;
  Json::Value reply;
  if (!Command("stats", args, &reply)) return Json::objectValue;
  return reply;
}

int UniviewSim::Count(int index, std::string_view counter) {
  Json::Value counters = Stats(index)["counters"];
  return counters.isObject() ? counters.get(std::string(counter), 0).asInt() : 0;
}

std::vector<Json::Value> UniviewSim::Requests(int index, bool authorizedOnly) {
  std::vector<Json::Value> requests;
  Json::Value stats = Stats(index);
  for (const Json::Value& r : stats["requests"]) {
    if (!authorizedOnly || r["auth"].asString() == "ok") requests.push_back(r);
  }
  return requests;
}

std::vector<Json::Value> UniviewSim::Pushes(int index) {
  std::vector<Json::Value> pushes;
  Json::Value stats = Stats(index);
  for (const Json::Value& p : stats["pushes"]) pushes.push_back(p);
  return pushes;
}

Json::Value UniviewSim::Subscriptions(int index) { return Stats(index)["subscriptions"]; }

int UniviewSim::Push(int index, std::string_view type, int source) {
  Json::Value args;
  args["recorder"] = index;
  args["type"] = std::string(type);
  if (source >= 0) args["source"] = source;
  Json::Value reply;
  if (!Command("push", args, &reply)) return -1;
  return reply["subscribers"].asInt();
}

}  // namespace sim
