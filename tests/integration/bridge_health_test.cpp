// Every link's health from outside a real bridge, as its states change: a Raysharp-family and a
// Uniview-family link against the simulators and the station stand-in; the station away, the
// recorder away, a wrong recorder password, the recorder back. Read through `zelbridge status`,
// the metrics endpoint (promtool, and a private Prometheus that scrapes it), the service
// manager's notifications on a test datagram socket, and the journal lines. And the watchdog:
// no ping once a link thread hangs (the test-only hook of test builds).

#include <gtest/gtest.h>
#include <json/json.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "bridge/config/link_store.h"
#include "bridge/shell/bridge_events.h"
#include "bridge/support/named_objects.h"
#include "platform/profile.h"
#include "platform/unique_fd.h"
#include "tests/support/program_process.h"
#include "tests/support/promtool.h"
#include "tests/support/tool_run.h"
#include "tools/raysharp-sim/sim_driver.h"
#include "tools/uniview-sim/sim_driver.h"
#include "tools/zel-station/station_process.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using testsupport::BuildProgram;
using testsupport::ProgramProcess;
using Clock = std::chrono::steady_clock;

// Binds a listener to port 0 so that the kernel picks an unused port, and reads the number back.
// The listener closes on return, which lets the program started next bind that port itself.
uint16_t FreePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// GET http://127.0.0.1:port/target; the body, or nothing when it cannot be had.
std::optional<std::string> HttpGet(uint16_t port, const std::string& target) {
  // Both a refused connection and a broken answer arrive as exceptions from Asio or Beast, and end
  // as nothing. Callers can therefore poll a server that has not opened its port yet.
  try {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    http::request<http::empty_body> request(http::verb::get, target, 11);
    // HTTP/1.1 (the 11 above) requires a Host header. Each call opens its own connection for a
    // single request, so the server is told not to keep it open.
    request.set(http::field::host, "127.0.0.1");
    request.keep_alive(false);
    http::write(socket, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    if (response.result() != http::status::ok) return std::nullopt;
    return response.body();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The service manager's end of NOTIFY_SOCKET: every datagram with the moment it came.
class NotifySocket {
 public:
  // Binds the datagram socket and starts the reader thread. The socket file exists once this
  // returns, so an object of this class has to be made before the program that is to send to it.
  // The folder of the path must exist already, or the bind fails.
  explicit NotifySocket(fs::path path) : m_path(std::move(path)) {
    m_fd = platform::UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed above, so copying at most one byte less than the field holds leaves
    // the path terminated.
    std::strncpy(address.sun_path, m_path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(m_fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << m_path;
    ::pipe2(m_stop, O_CLOEXEC);
    // Started in the constructor's body and not in its initializer list: m_lock, m_changed and
    // m_messages are declared after m_reader, and the thread uses them at once, so they must be
    // constructed first.
    m_reader = std::thread([this] { Read(); });
  }
  ~NotifySocket() {
    (void)!::write(m_stop[1], "x", 1);
    // The byte written to the stop pipe ends the endless poll in Read(). The join has to come
    // before the descriptors are closed and the members go, since the thread uses them until it
    // returns; a std::thread destroyed while joinable would also terminate the process.
    m_reader.join();
    ::close(m_stop[0]);
    ::close(m_stop[1]);
  }
  const fs::path& Path() const { return m_path; }

  // The time is taken when the reader thread receives the datagram, not when it was sent, so
  // intervals between messages carry a little scheduling noise.
  struct Message {
    Clock::time_point at;
    std::string text;
  };
  // Hands out a copy, because the reader thread goes on appending and may reallocate the vector.
  std::vector<Message> Messages() {
    std::lock_guard lock(m_lock);
    return m_messages;
  }
  // The first message at or after index `from` that contains `text`; its index in `at`.
  std::optional<Message> WaitFor(std::string_view text, std::chrono::milliseconds limit, size_t from = 0,
                                 size_t* at = nullptr) {
    std::unique_lock lock(m_lock);
    std::optional<Message> found;
    // The predicate runs before the first wait and after each wake-up, so a message that came
    // before the call is found too, provided its index is not below `from`. The match is copied
    // while the lock is held. On a timeout the result is empty and `at` keeps its old value.
    m_changed.wait_for(lock, limit, [&] {
      for (size_t i = from; i < m_messages.size(); ++i) {
        if (m_messages[i].text.find(text) == std::string::npos) continue;
        found = m_messages[i];
        if (at != nullptr) *at = i;
        return true;
      }
      return false;
    });
    return found;
  }

 private:
  void Read() {
    for (;;) {
      // Waits without a limit on two descriptors: the notification socket and the read end of the
      // stop pipe. The pipe is what lets the destructor wake the thread when no more datagrams
      // come.
      pollfd fds[] = {{m_fd.Get(), POLLIN, 0}, {m_stop[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      // Looked at before the socket, so a stop wins over datagrams still queued, and those are
      // dropped.
      if (fds[1].revents != 0) return;
      char buffer[4096];
      const ssize_t n = ::recv(m_fd.Get(), buffer, sizeof(buffer), 0);
      // An empty datagram gives 0 and a failed receive -1; neither is recorded.
      if (n <= 0) continue;
      std::lock_guard lock(m_lock);
      m_messages.push_back({Clock::now(), std::string(buffer, static_cast<size_t>(n))});
      m_changed.notify_all();
    }
  }

  fs::path m_path;
  platform::UniqueFd m_fd;
  int m_stop[2] = {-1, -1};
  std::thread m_reader;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<Message> m_messages;  // m_lock
};

// Gives each test a private root folder, object namespace and notification socket, and at most one
// bridge running on them. A test writes settings and links first, then calls StartBridge, then
// watches the bridge through its notifications, its output and the status command.
class BridgeHealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Short: the control socket lies below it, and a socket's path holds 107 bytes at most.
    m_root = fs::temp_directory_path() / ("qbh-" + std::to_string(::getpid()) + "-" + name.substr(0, 12));
    // An earlier process with the same id may have left a folder of this name.
    fs::remove_all(m_root);
    m_install = m_root / "install";
    fs::create_directories(m_install);
    fs::create_directories(DataFolder());
    fs::copy_file(BuildProgram("ZELBridge.xml"), m_install / "ZELBridge.xml");
    // Process id and test name keep tests that run side by side apart. The variable is set before
    // the events are opened, and Environment() gives the bridge the same value, so both sides name
    // the same objects.
    m_namespace = "health." + std::to_string(::getpid()) + "." + name + ".";
    ::setenv("QB_NAMESPACE", m_namespace.c_str(), 1);
    m_exit = OpenNamedEvent(kExitEventName, true);
    m_ready = OpenNamedEvent(kReadyEventName, true);
    m_serviceStart = OpenNamedEvent(kServiceStartEventName, true);
    ASSERT_TRUE(m_exit && m_ready && m_serviceStart);
    // Made once m_root exists, since the socket file lies in it, and before any bridge starts,
    // since Environment() reads its path.
    m_notify = std::make_unique<NotifySocket>(m_root / "notify.sock");
  }
  // GoogleTest calls this also after a fatal failure in the test body, so the bridge may still be
  // running, or may never have been started. It is told to exit and waited for before the
  // notification socket goes, so its last messages still have a receiver, and the folder is
  // removed last.
  void TearDown() override {
    m_exit->Set();
    if (m_bridge) (void)m_bridge->WaitExit(30s);
    m_bridge.reset();
    m_notify.reset();
    ::unsetenv("QB_NAMESPACE");
    fs::remove_all(m_root);
  }

  fs::path DataFolder() const { return m_root / "var/lib/Quenbrook"; }
  // Shared by the bridge and the status command, which must agree on root and namespace for the
  // command to reach this bridge and no other. JOURNAL_STREAM is emptied so that a value inherited
  // from a test run under the service manager does not reach them; the tests read the bridge's
  // lines from its captured output.
  std::map<std::string, std::string> Environment() const {
    return {{"QB_ROOT", m_root.string()},       {"QB_INSTALL_DIR", m_install.string()},
            {"QB_NAMESPACE", m_namespace},      {"QB_FIREWALL", "off"},
            {"QT_QPA_PLATFORM", "offscreen"},   {"JOURNAL_STREAM", ""},
            {"NOTIFY_SOCKET", m_notify->Path().string()}};
  }
  void WriteSetting(const char* section, const char* key, const std::string& value) {
    ASSERT_TRUE(platform::WritePrivateProfileString(section, key, value, DataFolder() / "ZELBridge.ini"));
  }
  // The store takes pointers, and these point into `records` itself. The loop must therefore go by
  // reference: with a copy per round, each pointer would dangle before SaveLinkStore reads it.
  void SaveLinks(const std::vector<tagZELClientData>& records) {
    std::vector<const tagZELClientData*> pointers;
    for (const auto& record : records) pointers.push_back(&record);
    ASSERT_TRUE(SaveLinkStore(DataFolder() / "ZELBridge.dat", pointers).ok);
  }
  // Starts from a fresh record and fills in what differs between the tests' links. The login
  // doubles as the link's name in status, metrics and log lines, so it must be unique within a
  // test.
  static tagZELClientData Link(const char* login, uint16_t stationPort, const std::string& recorder, uint16_t port,
                               const char* password, int32_t model) {
    auto record = NewLinkRecord();
    SetFieldText(record.szStationLoginId, login);
    SetFieldText(record.szStationPassword, "station-pw");
    SetFieldText(record.szStationAddress, "127.0.0.1");
    record.wStationPort = stationPort;
    SetFieldText(record.szDeviceAddress, recorder);
    record.wDevicePort = port;
    SetFieldText(record.szDeviceLoginId, "admin");
    SetFieldText(record.szDevicePassword, password);
    record.nModel = model;
    record.wEnabled = 1;
    return record;
  }
  // Entries of `extra` replace those of Environment() with the same key. Settings and links have
  // to be on disk before the call. The helper returns void because the ASSERT macros leave the
  // enclosing function with a plain return.
  void StartBridge(std::map<std::string, std::string> extra = {}) {
    auto env = Environment();
    for (auto& [key, value] : extra) env[key] = value;
    // Set before the program is launched, so the bridge finds the event set however early it
    // looks.
    m_serviceStart->Set();
    m_bridge = std::make_unique<ProgramProcess>(BuildProgram("zelbridge"), std::vector<std::string>{"Service"}, env,
                                                m_root / "bridge.out");
    ASSERT_TRUE(m_bridge->Started());
    ASSERT_TRUE(m_ready->Wait(30000)) << m_bridge->Output();
  }
  // Runs the status command to its end and returns its exit code and output. The tests below
  // expect 0 with all links healthy, 1 with one of two down, 2 with both down and 3 when no bridge
  // answers.
  testsupport::ToolRun Status(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"status"};
    all.insert(all.end(), args.begin(), args.end());
    return testsupport::RunTool(BuildProgram("zelbridge"), all, {}, Environment(), 20s);
  }
  // The link's entry of `zelbridge status --json`, once `matches` holds for it.
  std::optional<Json::Value> WaitForLink(const std::string& name, const std::function<bool(const Json::Value&)>& matches,
                                         std::chrono::milliseconds limit) {
    std::optional<Json::Value> found;
    // Each round runs the status command anew, so `matches` sees a fresh snapshot every time and
    // may be called often; it should only look at the entry it is given.
    testsupport::WaitUntil(
        [&] {
          const testsupport::ToolRun run = Status({"--json", name});
          // The raw text is kept first, so that when the answer is no JSON or lacks the link, the
          // failure message still shows what the command printed. Once the answer parses, the
          // link's entry replaces it.
          m_lastLink = run.out + run.err;
          Json::Value document;
          if (!Json::Reader().parse(run.out, document) || document["links"].size() != 1) return false;
          m_lastLink = document["links"][0];
          if (!matches(document["links"][0])) return false;
          found = document["links"][0];
          return true;
        },
        limit);
    return found;
  }
  // The bridge's output holds the text.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit) const {
    return testsupport::WaitUntil([&] { return m_bridge->Output().find(text) != std::string::npos; }, limit);
  }
  // The bridge's output holds a line that starts with `start` and goes on to hold `then`.
  bool WaitForLine(const std::string& start, const std::string& then, std::chrono::milliseconds limit) const {
    return testsupport::WaitUntil(
        [&] {
          const std::string output = m_bridge->Output();
          // Tries each occurrence of `start`, since an earlier line may begin alike and go on
          // differently. Two fragments are needed because a varying number stands between them, as
          // in "down for 2 s: station connecting (".
          for (size_t at = output.find(start); at != std::string::npos; at = output.find(start, at + 1)) {
            // For a last line not yet ended by a newline this is npos, and the substr below then
            // takes the rest of the output.
            const size_t end = output.find('\n', at);
            if (output.substr(at, end - at).find(then) != std::string::npos) return true;
          }
          return false;
        },
        limit);
  }

  fs::path m_root;
  fs::path m_install;
  std::string m_namespace;
  Json::Value m_lastLink;  // what WaitForLink saw last, for the failure's message
  std::unique_ptr<platform::Event> m_exit, m_ready, m_serviceStart;
  std::unique_ptr<NotifySocket> m_notify;
  // Declared after m_notify and so destroyed before it, the same order that TearDown keeps.
  std::unique_ptr<ProgramProcess> m_bridge;
};

// A field that is missing reads as an empty string in JsonCpp, so an incomplete entry compares
// unequal instead of throwing.
bool StateIs(const Json::Value& link, const char* station, const char* recorder) {
  return link["station"]["state"].asString() == station && link["recorder"]["state"].asString() == recorder;
}

// One bridge lives through all the phases, and each phase starts from the state the one before it
// left, so they cannot be reordered freely. The index `at` moves along the notifications with
// them, so that a summary seen in an earlier phase cannot satisfy a later wait for the same text.
TEST_F(BridgeHealthTest, StatusMetricsAndNotificationsFollowTheLinksStates) {
  std::string error;
  auto raysharp = sim::RaysharpSim::Launch({}, "", &error);
  ASSERT_TRUE(raysharp) << error;
  auto uniview = sim::UniviewSim::Launch({}, "", &error);
  ASSERT_TRUE(uniview) << error;
  // The key file lies outside the process object because a second station is started with it
  // later, after the first is gone.
  const fs::path stationKey = m_root / "station.pem";
  auto station = std::make_unique<station::StationProcess>();
  ASSERT_TRUE(station->Start({"--port", "0", "--key-bits", "2048", "--key", stationKey.string()}));
  // Port 0 let the station choose. The number is kept here because the links are configured with
  // it and the later station must listen on the same one.
  const uint16_t stationPort = station->Port();

  // Chosen by the test and not by the bridge, so that the test and Prometheus know where to ask.
  const uint16_t metricsPort = FreePort();
  WriteSetting("Metrics", "Listen", "127.0.0.1:" + std::to_string(metricsPort));
  WriteSetting("Svr", "Port", std::to_string(FreePort()));
  // A short period, so that the summary and the warnings about a lost station come within seconds.
  WriteSetting("Health", "DownSeconds", "2");
  SaveLinks({Link("ray-1", stationPort, raysharp->Recorders()[0].address, raysharp->ApiPort(), "sim-pass-1", kModelRaysharp),
             Link("uni-1", stationPort, uniview->Recorders()[0].address, uniview->Recorders()[0].port, "sim-pass-2",
                  kModelUniview)});
  // The value is in microseconds: 4000000 is 4 s, and half of it, 2 s, is the ping interval
  // checked further down.
  StartBridge({{"WATCHDOG_USEC", "4000000"}});
  ASSERT_TRUE(m_notify->WaitFor("READY=1", 10s)) << m_bridge->Output();

  // Both links up: status 0, the summary in the unit's status, both links healthy.
  size_t at = 0;
  ASSERT_TRUE(m_notify->WaitFor("STATUS=2 links: 2 healthy, 0 down", 60s, 0, &at)) << m_bridge->Output();
  testsupport::ToolRun status = Status({});
  EXPECT_EQ(status.exitCode, 0) << status.out << status.err;
  EXPECT_NE(status.out.find("2 links: 2 healthy, 0 down"), std::string::npos) << status.out;
  // Polled for on its own, because the healthy summary does not say that the recorder's
  // subscription stands, and the push below depends on it.
  auto uni = WaitForLink("uni-1", [](const Json::Value& l) { return !l["recorder"]["subscription_expires"].isNull(); },
                         30s);
  ASSERT_TRUE(uni) << m_lastLink << m_bridge->Output();
  EXPECT_EQ((*uni)["family"].asString(), "uniview");
  EXPECT_TRUE((*uni)["healthy"].asBool());
  EXPECT_EQ((*uni)["disks"]["count"].asInt(), 2);

  // A motion alarm pushed by the recorder shows as active, with its time.
  ASSERT_EQ(uniview->Push(0, "MotionAlarmOn", 2), 1);
  uni = WaitForLink("uni-1", [](const Json::Value& l) { return l["alarms"]["motion"].size() == 1; }, 20s);
  ASSERT_TRUE(uni) << m_lastLink << m_bridge->Output();
  EXPECT_EQ((*uni)["alarms"]["motion"][0].asInt(), 2);
  EXPECT_FALSE((*uni)["last_alarm"].isNull());

  // The metrics: promtool finds them sound; a private Prometheus scrapes them.
  std::optional<std::string> metrics = HttpGet(metricsPort, "/metrics");
  ASSERT_TRUE(metrics) << m_bridge->Output();
  // The function returns promtool's complaint, or nothing. The streamed part is evaluated only
  // when the expectation fails, so the optional is dereferenced only after a call that returned a
  // complaint.
  EXPECT_FALSE(testsupport::PromtoolCheckMetrics(*metrics)) << *testsupport::PromtoolCheckMetrics(*metrics);
  // The newline belongs to the searched text: without it a value such as 10 would match as well.
  EXPECT_NE(metrics->find("zelbridge_link_up{link=\"ray-1\",family=\"raysharp\"} 1\n"), std::string::npos);
  EXPECT_NE(metrics->find("zelbridge_link_up{link=\"uni-1\",family=\"uniview\"} 1\n"), std::string::npos);
  EXPECT_NE(metrics->find("zelbridge_pushes_received_total 1\n"), std::string::npos);
  {
    const uint16_t prometheusPort = FreePort();
    const fs::path config = m_root / "prometheus.yml";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before Prometheus reads it.
    std::ofstream(config) << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                             "scrape_configs:\n  - job_name: zelbridge\n    static_configs:\n"
                             "      - targets: ['127.0.0.1:" << metricsPort << "']\n";
    ProgramProcess prometheus("/usr/bin/prometheus",
                              {"--config.file=" + config.string(), "--storage.tsdb.path=" + (m_root / "tsdb").string(),
                               "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort)},
                              {}, m_root / "prometheus.out");
    ASSERT_TRUE(prometheus.Started());
    Json::Value result;
    // Covers two delays: until Prometheus opens its port HttpGet gives nothing, and until its
    // first scrape the query gives an empty result. Two series mean that both links have arrived.
    const bool scraped = testsupport::WaitUntil(
        [&] {
          const auto answer = HttpGet(prometheusPort, "/api/v1/query?query=zelbridge_link_up");
          Json::Value parsed;
          if (!answer || !Json::Reader().parse(*answer, parsed)) return false;
          result = parsed["data"]["result"];
          return result.size() == 2;
        },
        60s);
    ASSERT_TRUE(scraped) << prometheus.Output();
    // Prometheus gives a sample as a pair of time and value, the value as a string; hence index 1
    // and the comparison with text.
    for (const Json::Value& series : result) EXPECT_EQ(series["value"][1].asString(), "1") << series;
    prometheus.Signal(SIGTERM);
    // On SIGTERM Prometheus shuts down in order and exits with 0. It is gone before the phases
    // that disturb the links.
    EXPECT_EQ(prometheus.WaitExit(30s), 0) << prometheus.Output();
  }

  // The watchdog is told at its pace while all is well: every half period, never faster.
  const auto pings = [&] {
    std::vector<Clock::time_point> times;
    for (const auto& message : m_notify->Messages()) {
      if (message.text == "WATCHDOG=1") times.push_back(message.at);
    }
    return times;
  };
  // Three pings give at least two intervals to compare.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return pings().size() >= 3; }, 30s));
  const std::vector<Clock::time_point> times = pings();
  // Only a lower bound: a busy machine can delay a ping, but none should come early. The 100 ms
  // below the nominal 2000 ms absorb the noise of times taken on receipt.
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 1900ms);

  // The station away: neither link healthy; the summary says why; one journal warning each.
  station.reset();
  // Passing `at` as both start and result works because the start is passed by value. The search
  // includes the message matched last, which is harmless as it holds a different summary.
  ASSERT_TRUE(m_notify->WaitFor("STATUS=2 links: 0 healthy, 2 down (ray-1: station", 30s, at, &at))
      << m_bridge->Output();
  status = Status({});
  EXPECT_EQ(status.exitCode, 2) << status.out;
  // Down for the period (2 s) or a tick more on a busy machine.
  ASSERT_TRUE(WaitForLine("[ZELBridge] Link ray-1: down for ", " s: station connecting (", 20s)) << m_bridge->Output();
  ASSERT_TRUE(WaitForLine("[ZELBridge] Link uni-1: down for ", " s: station connecting (", 20s)) << m_bridge->Output();

  // The station back (same port, same key): healthy again, with one info line each.
  station = std::make_unique<station::StationProcess>();
  ASSERT_TRUE(station->Start({"--port", std::to_string(stationPort), "--key", stationKey.string()}));
  // Starts at the summary that reported both links down. From index 0 the healthy summary of the
  // first phase would match at once and prove nothing.
  ASSERT_TRUE(m_notify->WaitFor("STATUS=2 links: 2 healthy, 0 down", 60s, at, &at)) << m_bridge->Output();
  EXPECT_TRUE(WaitForOutput("[ZELBridge] Link ray-1: healthy again after ", 20s)) << m_bridge->Output();
  auto ray = WaitForLink("ray-1", [](const Json::Value& l) { return l["counters"]["station_reconnects"].asInt() >= 1; },
                         20s);
  EXPECT_TRUE(ray) << m_bridge->Output();

  // The recorder away: the Raysharp link backs off, with the failure in words.
  ASSERT_TRUE(raysharp->Command("offline"));
  // State and error text are awaited together, in one snapshot, because the link may pass through
  // other states and errors on its way to backing off.
  ray = WaitForLink("ray-1",
                    [](const Json::Value& l) {
                      return l["recorder"]["state"].asString() == "backing_off" &&
                             l["recorder"]["error"].asString().find("Connection refused") != std::string::npos;
                    },
                    40s);
  ASSERT_TRUE(ray) << m_lastLink << m_bridge->Output();
  EXPECT_EQ((*ray)["recorder"]["error_kind"].asString(), "unreachable");
  EXPECT_FALSE((*ray)["recorder"]["backoff_until"].isNull());
  status = Status({});
  // Only the Raysharp recorder is away and the other link still stands, hence 1 and not 2.
  EXPECT_EQ(status.exitCode, 1) << status.out;
  // Fetched again, since the text held so far dates from before the failures.
  metrics = HttpGet(metricsPort, "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->find("zelbridge_link_recorder_state{link=\"ray-1\",family=\"raysharp\",state=\"backing_off\"} 1"),
            std::string::npos);
  // The count is left out of the searched text, because it grows with every attempt the bridge
  // makes while the recorder is away.
  EXPECT_NE(metrics->find("zelbridge_recorder_failures_total{link=\"ray-1\",reason=\"unreachable\"}"),
            std::string::npos);

  // Back with another password: the login is refused, and the summary says so.
  ASSERT_TRUE(raysharp->Command("password", [] {
    Json::Value args;
    args["password"] = "changed";
    return args;
  }()));
  ASSERT_TRUE(raysharp->Command("online"));
  ASSERT_TRUE(m_notify->WaitFor("(ray-1: recorder refused the login)", 60s, at, &at)) << m_bridge->Output();
  ray = WaitForLink("ray-1", [](const Json::Value& l) { return l["recorder"]["error_kind"].asString() == "login"; }, 10s);
  ASSERT_TRUE(ray);
  EXPECT_NE((*ray)["recorder"]["error"].asString().find("HTTP 401"), std::string::npos) << (*ray)["recorder"];

  // The recorder back as it was: healthy again.
  ASSERT_TRUE(raysharp->Command("password", [] {
    Json::Value args;
    args["password"] = "sim-pass-1";
    return args;
  }()));
  ASSERT_TRUE(m_notify->WaitFor("STATUS=2 links: 2 healthy, 0 down", 90s, at, &at)) << m_bridge->Output();
  status = Status({"ray-1"});
  EXPECT_EQ(status.exitCode, 0) << status.out;
  ray = WaitForLink("ray-1", [](const Json::Value& l) { return StateIs(l, "registered", "up"); }, 10s);
  ASSERT_TRUE(ray);
  // At least one failure from the recorder being unreachable and one from the refused login;
  // retries may add more.
  EXPECT_GE((*ray)["counters"]["recorder_failures"].asInt(), 2);

  // The exit: STOPPING=1, and nothing answers any more.
  m_exit->Set();
  ASSERT_EQ(m_bridge->WaitExit(30s), 0) << m_bridge->Output();
  // The bridge has already exited, so the datagram was sent before this point and only the reader
  // thread may still have to take it in. One second is enough for that.
  EXPECT_TRUE(m_notify->WaitFor("STOPPING=1", 1s));
  status = Status({});
  EXPECT_EQ(status.exitCode, 3);
  EXPECT_NE(status.err.find("no bridge answers"), std::string::npos) << status.err;
}

// Shows that the pings stop when a single link's thread hangs, although the bridge process itself
// lives on and still answers.
TEST_F(BridgeHealthTest, NoWatchdogPingOnceALinkThreadHangs) {
  std::string error;
  auto raysharp = sim::RaysharpSim::Launch({}, "", &error);
  ASSERT_TRUE(raysharp) << error;
  station::StationProcess station;
  ASSERT_TRUE(station.Start({"--port", "0", "--key-bits", "2048"}));
  SaveLinks({Link("stuck-1", station.Port(), raysharp->Recorders()[0].address, raysharp->ApiPort(), "sim-pass-1",
                  kModelRaysharp)});
  // The hook picks its link by login, so this name must equal the one saved above.
  StartBridge({{"WATCHDOG_USEC", "4000000"}, {"QB_TEST_STALL_LINK", "stuck-1"}});
  ASSERT_TRUE(m_notify->WaitFor("READY=1", 10s));
  // Shows that pings do come before the hang; without it, their absence later would prove nothing.
  ASSERT_TRUE(m_notify->WaitFor("WATCHDOG=1", 10s)) << m_bridge->Output();

  // Registered, the link's thread hangs in the hook; past half the period the pings stop.
  ASSERT_TRUE(WaitForOutput("[ZELBridge] Link stuck-1: stalled for a test", 60s)) << m_bridge->Output();
  ASSERT_TRUE(WaitForOutput("[ZELBridge] Link stuck-1 has made no progress for more than 2000 ms; the service "
                            "manager's watchdog is no longer told that the bridge is alive.",
                            20s))
      << m_bridge->Output();
  // Taken after the bridge reported the stall, so pings sent up to that report are not held
  // against it.
  const Clock::time_point noticed = Clock::now();
  // Two whole periods without a ping: a service manager would have ended the bridge.
  EXPECT_FALSE(m_notify->WaitFor("WATCHDOG=1", 8s, [&] {
    const auto messages = m_notify->Messages();
    size_t i = 0;
    while (i < messages.size() && messages[i].at < noticed) ++i;
    return i;
  }()));
  // The status still answers: its snapshot waits for no link.
  const testsupport::ToolRun status = Status({"--json"});
  EXPECT_EQ(status.exitCode, 0) << status.out << status.err;
}

}  // namespace
