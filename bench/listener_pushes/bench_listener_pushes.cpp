// Pushes per second through the HTTP listener, the devices' way: many senders at once, each
// push a POST on a new connection with "Connection: close", every sender on its own loopback
// address with an owner of its own. The same load then goes to a private nginx instance that
// answers "return 200" (own configuration and prefix in a temporary folder, a loopback port,
// started and stopped here), and the ratio of the two rates is printed.
//
//   bench_listener_pushes [SENDERS] [SECONDS_PER_RUN] [RUNS] [--no-nginx]   (default 64 2 3)
//
// --no-nginx measures the listener alone (for profiling it).
// The runs alternate between the two servers; each rate is the median of its runs. The target
// is a ratio of at least 1. Without nginx (package "nginx", installed by ./run bench) only the
// listener's rate is printed and the program fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/listener/event_server.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kAlarmPath = "/LAPI/V1.0/System/Event/Notification/Alarm";
constexpr int kLoadThreads = 4;

#ifndef IP_BIND_ADDRESS_NO_PORT
#define IP_BIND_ADDRESS_NO_PORT 24
#endif

std::string SenderAddress(int sender) {
  return "127.0.1." + std::to_string(1 + sender % 250);
}

// A push as the devices send it: text/plain, "Json=" and the alarm. Devices often leave out the
// Host header, which the listener accepts and nginx refuses (400); both get one here, so that
// both answer 200 to the same bytes.
std::string PushRequest(int sender, uint16_t port) {
  std::string json = "{\"Reference\":\"/LAPI/V1.0/System/Event/Subscribers/0\",\"Seq\":" + std::to_string(sender) +
                     ",\"SourceTime\":1700000000,\"AlarmList\":[{\"AlarmType\":\"MotionDetectionOn\",\"TimeStamp\":"
                     "1700000000,\"AlarmSeq\":1,\"AlarmSrcType\":1,\"AlarmSrcID\":0,\"AlarmSrcName\":\"IPC 1\"}]}";
  return "POST " + kAlarmPath + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(json.size() + 5) + "\r\nConnection: close\r\n\r\nJson=" + json;
}

// One load thread: it drives its senders' pushes through epoll, each push on a new non-blocking
// connection, so that the load takes little of the machine and the servers' own cost decides
// the rates.
class PushLoad {
 public:
  PushLoad(uint16_t port, int firstSender, int senders) : m_senders(static_cast<std::size_t>(senders)) {
    m_to.sin_family = AF_INET;
    m_to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &m_to.sin_addr);
    for (std::size_t i = 0; i < m_senders.size(); ++i) {
      Sender& sender = m_senders[i];
      sender.from.sin_family = AF_INET;
      const int number = firstSender + static_cast<int>(i);
      ::inet_pton(AF_INET, SenderAddress(number).c_str(), &sender.from.sin_addr);
      sender.request = PushRequest(number, port);
    }
  }

  // Pushes until the end; the pushes answered with a 200 and those not.
  void Run(Clock::time_point end, std::size_t& answered, std::size_t& failed) {
    int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) return;
    for (Sender& sender : m_senders) Begin(epoll, sender);
    std::size_t open = m_senders.size();
    epoll_event events[64];
    // In-flight pushes may finish within five seconds after the end; none is started then.
    while (open > 0 && Clock::now() < end + 5s) {
      int ready = ::epoll_wait(epoll, events, 64, 100);
      for (int i = 0; i < ready; ++i) {
        Sender& sender = m_senders[events[i].data.u64];
        if (!Advance(epoll, sender)) continue;
        if (Clock::now() < end) {
          Begin(epoll, sender);
        } else {
          --open;
        }
      }
    }
    for (Sender& sender : m_senders) {
      if (sender.fd >= 0) ::close(sender.fd), sender.fd = -1, ++m_failed;
    }
    ::close(epoll);
    answered = m_answered;
    failed = m_failed;
    m_answered = m_failed = 0;
  }

 private:
  struct Sender {
    sockaddr_in from{};
    std::string request;
    int fd = -1;
    bool sent = false;
    std::size_t got = 0;
    char answer[256];
  };

  // A new connection for the sender, its push sent at once where the connect is already done.
  void Begin(int epoll, Sender& sender) {
    sender.sent = false;
    sender.got = 0;
    sender.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(sender.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof(on));
    if (::bind(sender.fd, reinterpret_cast<const sockaddr*>(&sender.from), sizeof(sender.from)) != 0 ||
        (::connect(sender.fd, reinterpret_cast<const sockaddr*>(&m_to), sizeof(m_to)) != 0 && errno != EINPROGRESS)) {
      ::close(sender.fd);
      sender.fd = -1;
      ++m_failed;
      return;
    }
    TrySend(sender);
    epoll_event event{};
    event.events = sender.sent ? EPOLLIN : EPOLLOUT;
    event.data.u64 = static_cast<uint64_t>(&sender - m_senders.data());
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, sender.fd, &event);
  }

  void TrySend(Sender& sender) {
    ssize_t n = ::send(sender.fd, sender.request.data(), sender.request.size(), MSG_NOSIGNAL);
    sender.sent = n == static_cast<ssize_t>(sender.request.size());
  }

  // Moves the sender on after an event; true when its push has ended (answered or failed).
  bool Advance(int epoll, Sender& sender) {
    if (sender.fd < 0) return true;
    if (!sender.sent) {
      TrySend(sender);
      if (!sender.sent) return Finish(sender, false);
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = static_cast<uint64_t>(&sender - m_senders.data());
      ::epoll_ctl(epoll, EPOLL_CTL_MOD, sender.fd, &event);
      return false;
    }
    for (;;) {
      ssize_t n = ::recv(sender.fd, sender.answer + sender.got, sizeof(sender.answer) - sender.got, 0);
      if (n > 0) {
        sender.got += static_cast<std::size_t>(n);
        if (sender.got < sizeof(sender.answer)) continue;
        n = 0;  // an answer this long is not the empty one either server gives
      }
      if (n < 0 && errno == EAGAIN) return false;
      return Finish(sender, n == 0 && sender.got >= 12 && std::memcmp(sender.answer, "HTTP/1.1 200", 12) == 0);
    }
  }

  bool Finish(Sender& sender, bool answered) {
    ::close(sender.fd);
    sender.fd = -1;
    ++(answered ? m_answered : m_failed);
    return true;
  }

  sockaddr_in m_to{};
  std::vector<Sender> m_senders;
  std::size_t m_answered = 0;
  std::size_t m_failed = 0;
};

// The senders spread over a few load threads; one run of all of them at once.
class LoadThreads {
 public:
  LoadThreads(uint16_t port, int senders, int threads) {
    for (int t = 0; t < threads; ++t) {
      int first = senders * t / threads;
      int count = senders * (t + 1) / threads - first;
      if (count > 0) m_loads.push_back(std::make_unique<PushLoad>(port, first, count));
    }
  }
  // The answered pushes per second; the others are added to `failed`.
  double Run(std::chrono::milliseconds duration, std::size_t& failed) {
    std::vector<std::size_t> answered(m_loads.size()), lost(m_loads.size());
    const auto started = Clock::now();
    const auto end = started + duration;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < m_loads.size(); ++i)
      threads.emplace_back([&, i] { m_loads[i]->Run(end, answered[i], lost[i]); });
    for (auto& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::size_t total = 0;
    for (std::size_t i = 0; i < m_loads.size(); ++i) total += answered[i], failed += lost[i];
    return static_cast<double>(total) / seconds;
  }

 private:
  std::vector<std::unique_ptr<PushLoad>> m_loads;
};

class CountingOwner : public CEventOwner {
 public:
  explicit CountingOwner(const std::string& key, const std::string& url) {
    SetKey(key);
    AddUrl(url);
  }
  int OnHttpEvent(std::string rawUrl, std::string body) override {
    if (rawUrl == kAlarmPath && !body.empty()) m_received.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  std::size_t Received() const { return m_received.load(); }

 private:
  std::atomic<std::size_t> m_received{0};
};

// A free loopback port at the moment of asking.
uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  socklen_t length = sizeof(address);
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

bool Connectable(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
  ::close(fd);
  return ok;
}

std::optional<std::filesystem::path> FindNginx() {
  std::vector<std::filesystem::path> candidates = {"/usr/sbin/nginx"};
  if (const char* path = std::getenv("PATH")) {
    std::string text = path;
    for (std::size_t at = 0; at <= text.size();) {
      std::size_t colon = text.find(':', at);
      if (colon == std::string::npos) colon = text.size();
      if (colon > at) candidates.push_back(std::filesystem::path(text.substr(at, colon - at)) / "nginx");
      at = colon + 1;
    }
  }
  for (const auto& candidate : candidates) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// A private nginx answering "return 200" on a loopback port, with its configuration, logs and
// temporary folders under its own prefix; stopped and removed by the destructor.
class PrivateNginx {
 public:
  PrivateNginx(const std::filesystem::path& program, unsigned workers) {
    char folder[] = "/tmp/qb-bench-nginx-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return;
    m_prefix = folder;
    ::chmod(folder, 0755);  // workers may run as another user
    m_port = FreePort();
    const std::string prefix = m_prefix.string();
    std::ofstream(m_prefix / "nginx.conf")
        << "worker_processes " << workers << ";\n"
        << "daemon off;\npid " << prefix << "/nginx.pid;\nerror_log " << prefix << "/error.log warn;\n"
        << "events { worker_connections 4096; }\n"
        << "http {\n  access_log off;\n"
        << "  client_body_temp_path " << prefix << "/body;\n  proxy_temp_path " << prefix << "/proxy;\n"
        << "  fastcgi_temp_path " << prefix << "/fastcgi;\n  uwsgi_temp_path " << prefix << "/uwsgi;\n"
        << "  scgi_temp_path " << prefix << "/scgi;\n"
        << "  server {\n    listen 127.0.0.1:" << m_port << ";\n    location / { return 200; }\n  }\n}\n";
    const std::string conf = (m_prefix / "nginx.conf").string();
    const std::string log = (m_prefix / "error.log").string();
    std::vector<std::string> args = {program.string(), "-p", prefix, "-c", conf, "-e", log};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) m_pid = -1;
  }
  ~PrivateNginx() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      // The master ends its workers before it exits; wait for it, with a deadline.
      auto deadline = Clock::now() + 10s;
      int status = 0;
      while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
          ::kill(m_pid, SIGKILL);
          ::waitpid(m_pid, &status, 0);
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
    }
    std::error_code ignored;
    if (!m_prefix.empty()) std::filesystem::remove_all(m_prefix, ignored);
  }
  PrivateNginx(const PrivateNginx&) = delete;
  PrivateNginx& operator=(const PrivateNginx&) = delete;

  // Waits until it accepts connections; false when it ended or did not within the deadline.
  bool WaitReady() {
    auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      if (m_pid <= 0 || ::waitpid(m_pid, nullptr, WNOHANG) != 0) {
        m_pid = -1;
        return false;
      }
      if (Connectable(m_port)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  uint16_t Port() const { return m_port; }
  pid_t Pid() const { return m_pid; }
  std::string ErrorLog() const {
    std::ifstream file(m_prefix / "error.log");
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

 private:
  std::filesystem::path m_prefix;
  uint16_t m_port = 0;
  pid_t m_pid = -1;
};

// CPU seconds (user and system) of one /proc stat file.
double CpuSeconds(const std::filesystem::path& stat) {
  std::ifstream file(stat);
  std::string text((std::istreambuf_iterator<char>(file)), {});
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Fields after the name: state is the 3rd, utime the 14th and stime the 15th of the line.
  std::vector<std::string> fields;
  std::size_t at = close + 2;
  while (at < text.size() && fields.size() < 13) {
    std::size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    fields.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (fields.size() < 13) return 0;
  return static_cast<double>(std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str())) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string FirstLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// CPU seconds used so far by the listener's threads of this process.
double ListenerCpuSeconds() {
  double total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    if (FirstLine(task.path() / "comm") == "HttpListener") total += CpuSeconds(task.path() / "stat");
  }
  return total;
}

// CPU seconds used so far by a process and its children that are still running (nginx's
// master and workers).
double ProcessTreeCpuSeconds(pid_t parent) {
  double total = CpuSeconds("/proc/" + std::to_string(parent) + "/stat");
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = FirstLine(entry.path() / "stat");
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // ppid is the 4th field: after ") S ".
    if (std::atoi(stat.c_str() + std::min(stat.size(), close + 4)) == parent) total += CpuSeconds(entry.path() / "stat");
  }
  return total;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int senders = argc > 1 ? std::max(1, std::atoi(argv[1])) : 64;
  const auto duration = std::chrono::milliseconds(argc > 2 ? std::max(1, std::atoi(argv[2])) * 1000 : 2000);
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const bool withNginx = !(argc > 4 && std::string(argv[4]) == "--no-nginx");
  ::signal(SIGPIPE, SIG_IGN);

  EventServerOptions options;
  if (!StartEventServer(options)) {
    std::fprintf(stderr, "bench_listener_pushes: the listener did not start\n");
    return 1;
  }
  const std::string url = "http://+:0" + kAlarmPath;
  std::vector<std::unique_ptr<CountingOwner>> owners;
  for (int i = 0; i < senders && i < 250; ++i) {
    owners.push_back(std::make_unique<CountingOwner>(SenderAddress(i), url));
    if (!GetEventServer()->AddOwner(owners.back().get())) {
      std::fprintf(stderr, "bench_listener_pushes: the listener cannot listen\n");
      StopEventServer();
      return 1;
    }
  }
  const uint16_t listenerPort = GetEventServer()->ListeningPort(url);

  std::optional<std::filesystem::path> nginxProgram = withNginx ? FindNginx() : std::nullopt;
  std::unique_ptr<PrivateNginx> nginx;
  if (nginxProgram) {
    nginx = std::make_unique<PrivateNginx>(*nginxProgram, options.threads);
    if (!nginx->WaitReady()) {
      std::fprintf(stderr, "bench_listener_pushes: nginx did not start:\n%s\n", nginx->ErrorLog().c_str());
      nginx.reset();
    }
  }

  std::printf("pushes through the listener (%u threads) and nginx (%u workers): %d senders on %d load threads, each "
              "push on a new connection with Connection: close, %lld ms per run\n",
              options.threads, options.threads, senders, kLoadThreads, static_cast<long long>(duration.count()));
  // The machine may be shared: besides the rates, the server's own CPU time per push tells how
  // much of the machine each server needs, whatever else runs.
  const double seconds = std::chrono::duration<double>(duration).count();
  std::vector<double> ours, theirs, oursCpu, theirsCpu;
  LoadThreads ourLoad(listenerPort, senders, kLoadThreads);
  std::unique_ptr<LoadThreads> theirLoad =
      nginx ? std::make_unique<LoadThreads>(nginx->Port(), senders, kLoadThreads) : nullptr;
  std::size_t failedOurs = 0, failedTheirs = 0;
  for (int run = 1; run <= runs; ++run) {
    double cpu = ListenerCpuSeconds();
    ours.push_back(ourLoad.Run(duration, failedOurs));
    oursCpu.push_back((ListenerCpuSeconds() - cpu) * 1e6 / (ours.back() * seconds));
    std::printf("  run %d  listener %9.0f pushes/s %5.1f us CPU/push", run, ours.back(), oursCpu.back());
    if (nginx) {
      cpu = ProcessTreeCpuSeconds(nginx->Pid());
      theirs.push_back(theirLoad->Run(duration, failedTheirs));
      theirsCpu.push_back((ProcessTreeCpuSeconds(nginx->Pid()) - cpu) * 1e6 / (theirs.back() * seconds));
      std::printf("   nginx %9.0f pushes/s %5.1f us CPU/push", theirs.back(), theirsCpu.back());
    }
    std::printf("\n");
  }
  std::size_t dispatched = 0;
  for (const auto& owner : owners) dispatched += owner->Received();
  nginx.reset();
  StopEventServer();

  const double listenerRate = Median(ours);
  std::printf("listener: %.0f pushes/s (median of %d), %.1f us CPU per push, %zu dispatched to their owners, %zu "
              "pushes failed\n",
              listenerRate, runs, Median(oursCpu), dispatched, failedOurs);
  if (theirs.empty()) {
    if (!withNginx) return 0;
    std::printf("nginx: not measured (%s)\n", nginxProgram ? "it did not start" : "not installed");
    return 1;
  }
  const double nginxRate = Median(theirs);
  const double ratio = listenerRate / nginxRate;
  std::printf("nginx:    %.0f pushes/s (median of %d), %.1f us CPU per push, %zu pushes failed\n", nginxRate, runs,
              Median(theirsCpu), failedTheirs);
  std::printf("ratio listener/nginx: %.2f (target: at least 1.00) %s\n", ratio, ratio >= 1.0 ? "met" : "MISSED");
  return 0;
}
