// bench_health: what watching a thousand links costs. One raysharp-sim serves n recorders, the
// station stand-in takes n links of a real zelbridge with its metrics endpoint on; once every
// link is healthy it measures the status answer (on the control socket, and the whole
// `zelbridge status` command) and a scrape of /metrics, then the bridge's idle CPU over a
// window without scrapes and over one with a scrape every second.
//
//   bench_health [--links N] [--idle SECONDS] [--samples N]
//
// Targets: a status answer and a scrape under 50 ms each at 1000 links; scraping every second
// raises the idle CPU by no more than 0.2 points of one core, read off the metrics endpoint's
// thread (the whole process's CPU is printed too).

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "bench/scale/process_figures.h"
#include "bench/support/bridge_process.h"
#include "bridge/config/link_record.h"
#include "bridge/health/health_json.h"
#include "bridge/monitor/control_socket.h"
#include "bridge/monitor/status_answer.h"
#include "platform/folders.h"
#include "platform/profile.h"
#include "tools/raysharp-sim/sim_driver.h"
#include "tools/zel-station/station_process.h"

namespace {

// The JSON document of a status answer.
bool ReadDocument(const std::string& answer, health::StatusDocument& document) {
  const std::optional<monitor::SplitAnswer> split = monitor::SplitStatusAnswer(answer);
  return split && health::ParseHealthJson(split->body, document);
}

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
  int links = 1000;
  int idleSeconds = 30;
  int samples = 30;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Spread {
  double p50 = 0, max = 0;
};

Spread SpreadOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return {};
  return {values[values.size() / 2], values.back()};
}

uint16_t FreePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Scrapes on a kept-alive connection, connecting again when the endpoint closed it (it closes
// a connection idle for 30 s, as between the two idle windows); the body's size, nothing on
// failure.
class Scraper {
 public:
  explicit Scraper(uint16_t port) : m_port(port), m_socket(m_io) { Connect(); }
  std::optional<size_t> Scrape() {
    if (std::optional<size_t> size = Once()) return size;
    Connect();
    return Once();
  }

 private:
  void Connect() {
    boost::system::error_code error;
    m_socket.close(error);
    m_buffer.clear();
    m_socket.connect({asio::ip::make_address("127.0.0.1"), m_port}, error);
  }
  std::optional<size_t> Once() {
    http::request<http::empty_body> request(http::verb::get, "/metrics", 11);
    request.set(http::field::host, "127.0.0.1");
    boost::system::error_code error;
    http::write(m_socket, request, error);
    if (error) return std::nullopt;
    http::response<http::string_body> response;
    http::read(m_socket, m_buffer, response, error);
    if (error || response.result() != http::status::ok) return std::nullopt;
    return response.body().size();
  }

  uint16_t m_port;
  asio::io_context m_io;
  asio::ip::tcp::socket m_socket;
  boost::beast::flat_buffer m_buffer;
};

// The CPU time of the process's thread of that name (the first one), from the scheduler's own
// count: the tick-sampled times of /proc/PID/task/TID/stat miss a thread that runs a few
// milliseconds a second.
std::optional<double> ThreadCpuSeconds(pid_t pid, std::string_view name) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream commFile(task.path() / "comm");
    std::string comm;
    std::getline(commFile, comm);
    if (comm != name) continue;
    std::ifstream schedstat(task.path() / "schedstat");
    unsigned long long runNanoseconds = 0;
    if (!(schedstat >> runNanoseconds)) return std::nullopt;
    return static_cast<double>(runNanoseconds) / 1e9;
  }
  return std::nullopt;
}

struct CpuShare {
  double process = 0;  // percent of one core, the whole bridge
  double metrics = 0;  // the metrics endpoint's thread alone
};

// The bridge's CPU, in percent of one core, over `seconds`, while `during` runs every second.
// The whole process varies by points from one window to the next with the recorders' periodic
// work, so the metrics thread's own share is read as well: it is what a scrape costs.
std::optional<CpuShare> IdleCpu(pid_t bridge, int seconds, const std::function<void()>& during) {
  const auto before = scalebench::SampleProcess(bridge);
  const auto metricsBefore = ThreadCpuSeconds(bridge, "MetricsHttp");
  const auto start = Clock::now();
  for (int s = 1; s <= seconds; ++s) {
    if (during) during();
    std::this_thread::sleep_until(start + std::chrono::seconds(s));
  }
  const auto after = scalebench::SampleProcess(bridge);
  const auto metricsAfter = ThreadCpuSeconds(bridge, "MetricsHttp");
  if (!before || !after || !metricsBefore || !metricsAfter) return std::nullopt;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return CpuShare{100.0 * (after->cpuSeconds - before->cpuSeconds) / elapsed,
                  100.0 * (*metricsAfter - *metricsBefore) / elapsed};
}

int Run(const Options& options) {
  std::string error;
  auto recorders = sim::RaysharpSim::Launch({"--recorders", std::to_string(options.links)}, "", &error);
  if (!recorders) {
    std::fprintf(stderr, "bench_health: %s\n", error.c_str());
    return 1;
  }
  station::StationProcess station;
  if (!station.Start({"--port", "0", "--quiet", "--key-bits", "2048"})) {
    std::fprintf(stderr, "bench_health: the station stand-in did not start\n");
    return 1;
  }
  std::vector<tagZELClientData> records;
  for (size_t i = 0; i < recorders->Recorders().size(); ++i) {
    tagZELClientData record = NewLinkRecord();
    record.nModel = kModelRaysharp;
    record.wEnabled = 1;
    record.wStationPort = station.Port();
    record.wDevicePort = recorders->Recorders()[i].port;
    char login[32];
    std::snprintf(login, sizeof(login), "health%04zu", i);
    SetFieldText(record.szStationAddress, "127.0.0.1");
    SetFieldText(record.szStationLoginId, login);
    SetFieldText(record.szStationPassword, "bench");
    SetFieldText(record.szDeviceAddress, recorders->Recorders()[i].address);
    SetFieldText(record.szDeviceLoginId, "admin");
    SetFieldText(record.szDevicePassword, "sim-pass-1");
    records.push_back(record);
  }

  benchsupport::BridgeProcess bridge;
  const uint16_t metricsPort = FreePort();
  const std::filesystem::path data = bridge.Root() / "var/lib/Quenbrook";
  std::filesystem::create_directories(data);
  (void)platform::WritePrivateProfileString("Metrics", "Listen", "127.0.0.1:" + std::to_string(metricsPort),
                                            data / "ZELBridge.ini");
  if (!bridge.Start(records, 60s, &error)) {
    std::fprintf(stderr, "bench_health: %s\n", error.c_str());
    return 1;
  }
  bridge.StartService();

  // Every link healthy, as the bridge itself says.
  const std::filesystem::path socket = monitor::ControlSocketPath(data, platform::ObjectNamespace());
  const auto healthyBy = Clock::now() + 180s;
  std::string answer;
  health::StatusDocument document;
  for (;;) {
    if (monitor::AskBridge(socket, {"status", {}, "json"}, answer) == monitor::AskResult::kAnswered &&
        ReadDocument(answer, document) &&
        std::count_if(document.health.links.begin(), document.health.links.end(),
                      [](const auto& link) { return link.Healthy(); }) == options.links)
      break;
    if (Clock::now() > healthyBy) {
      std::fprintf(stderr, "bench_health: not every link healthy within 180 s: %s\n", document.summary.c_str());
      return 1;
    }
    std::this_thread::sleep_for(500ms);
  }
  std::printf("links %d, all healthy: %s\n", options.links, document.summary.c_str());
  std::this_thread::sleep_for(5s);  // the registration's traffic settles

  std::vector<double> asks;
  for (int i = 0; i < options.samples; ++i) {
    const auto start = Clock::now();
    if (monitor::AskBridge(socket, {"status", {}, "json"}, answer) != monitor::AskResult::kAnswered) return 1;
    asks.push_back(Ms(Clock::now() - start));
  }
  const size_t answerBytes = answer.size();
  std::vector<double> commands;
  const std::string program = (platform::ExecutablePath().parent_path() / "zelbridge").string();
  for (int i = 0; i < std::min(options.samples, 10); ++i) {
    std::fflush(stdout);  // the child must not print this process's buffered lines again
    const auto start = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
      // The same folders as the bridge's; the namespace is in this process's environment.
      ::setenv("QB_ROOT", bridge.Root().c_str(), 1);
      if (::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(126);
      ::execl(program.c_str(), program.c_str(), "status", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    commands.push_back(Ms(Clock::now() - start));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "bench_health: zelbridge status ended with %d\n", WEXITSTATUS(status));
      return 1;
    }
  }

  Scraper scraper(metricsPort);
  std::vector<double> scrapes;
  size_t scrapeBytes = 0;
  for (int i = 0; i < options.samples; ++i) {
    const auto start = Clock::now();
    const std::optional<size_t> bytes = scraper.Scrape();
    if (!bytes) {
      std::fprintf(stderr, "bench_health: a scrape failed\n");
      return 1;
    }
    scrapes.push_back(Ms(Clock::now() - start));
    scrapeBytes = *bytes;
  }

  const std::optional<CpuShare> quiet = IdleCpu(bridge.Pid(), options.idleSeconds, nullptr);
  int failedScrapes = 0;
  const std::optional<CpuShare> scraped =
      IdleCpu(bridge.Pid(), options.idleSeconds, [&] { failedScrapes += scraper.Scrape() ? 0 : 1; });
  if (!quiet || !scraped) return 1;
  if (failedScrapes > 0) {
    std::fprintf(stderr, "bench_health: %d of the scrapes of the idle window failed\n", failedScrapes);
    return 1;
  }

  const Spread ask = SpreadOf(asks);
  const Spread command = SpreadOf(commands);
  const Spread scrape = SpreadOf(scrapes);
  std::printf("| at %d links | p50 | max | target |\n|---|---|---|---|\n", options.links);
  std::printf("| status answer on the control socket (%zu KiB of JSON) | %.1f ms | %.1f ms | < 50 ms |\n",
              answerBytes / 1024, ask.p50, ask.max);
  std::printf("| `zelbridge status` command, start to end (table) | %.1f ms | %.1f ms | |\n", command.p50, command.max);
  std::printf("| scrape of /metrics (%zu KiB) | %.1f ms | %.1f ms | < 50 ms |\n", scrapeBytes / 1024, scrape.p50,
              scrape.max);
  std::printf("| idle CPU of the bridge, no scrapes / a scrape every second (%d s each) | %.2f %% / %.2f %% (%+.2f) | | |\n",
              options.idleSeconds, quiet->process, scraped->process, scraped->process - quiet->process);
  const double scrapeCost = scraped->metrics - quiet->metrics;
  std::printf("| the metrics thread's CPU, no scrapes / a scrape every second | %.3f %% / %.3f %% (%+.3f) | | +0.2 at most |\n",
              quiet->metrics, scraped->metrics, scrapeCost);
  bridge.StopService();
  return (ask.max < 50 && scrape.max < 50 && scrapeCost <= 0.2) ? 0 : 2;
}

}  // namespace


int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--links" && hasValue) {
      options.links = std::atoi(argv[++i]);
    } else if (arg == "--idle" && hasValue) {
      options.idleSeconds = std::atoi(argv[++i]);
    } else if (arg == "--samples" && hasValue) {
      options.samples = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: bench_health [--links N] [--idle SECONDS] [--samples N]\n");
      return 2;
    }
  }
  if (options.links < 1 || options.idleSeconds < 1 || options.samples < 1) {
    std::fprintf(stderr, "bench_health: the numbers must be positive\n");
    return 2;
  }
  return Run(options);
}
