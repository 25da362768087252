/*
 * Reads the resource use of a process and the TIME_WAIT sockets of the machine from the text files
 * in /proc. SampleProcess gets the CPU time through ProcessCpuSeconds, which also tells whether
 * the process exists, and adds the other figures one file at a time, so a sample is not a single
 * instant. CPU time and switches are running totals: a caller takes two samples and subtracts.
 */
#include "bench/scale/process_figures.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace scalebench {
namespace {

namespace fs = std::filesystem;

// The value after "Key:" in a /proc status file, 0 when missing.
uint64_t StatusValue(const fs::path& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // The key must start the line and end at the colon. So "voluntary_ctxt_switches" does not
    // match the "nonvoluntary_ctxt_switches" line.
    if (line.compare(0, key.size(), key) != 0 || line.size() <= key.size() || line[key.size()] != ':') continue;
    // stoull skips the blanks and stops at the unit: "VmRSS:   5120 kB" gives 5120.
    return std::stoull(line.substr(key.size() + 1));
  }
  return 0;
}

}  // namespace

std::optional<double> ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  size_t close = text.rfind(')');
  // A file that cannot be opened reads as empty text and ends here too.
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  uint64_t utime = 0, stime = 0;
  // Field 3 (state) is the first here; utime and stime are fields 14 and 15.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) stime = std::stoull(field);
  }
  // The kernel counts in clock ticks: 250 ticks at 100 per second are 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

namespace {

int CountEntries(const fs::path& folder) {
  std::error_code error;
  int count = 0;
  // The error_code forms end the count instead of throwing when the process goes away during the
  // listing.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) ++count;
  return count;
}

uint16_t PortOf(const std::string& address) {
  size_t colon = address.find(':');
  // The port is hexadecimal: "0100007F:1F90" gives 8080.
  return colon == std::string::npos ? 0 : static_cast<uint16_t>(std::stoul(address.substr(colon + 1), nullptr, 16));
}

}  // namespace

std::optional<ProcessSample> SampleProcess(pid_t pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::optional<double> cpu = ProcessCpuSeconds(pid);
  if (!cpu) return std::nullopt;
  ProcessSample sample;
  sample.cpuSeconds = *cpu;
  sample.rssKiB = StatusValue(proc / "status", "VmRSS");
  sample.threads = static_cast<int>(StatusValue(proc / "status", "Threads"));
  sample.fds = CountEntries(proc / "fd");
  std::error_code error;
  // The status file of the process counts the switches of its main thread only, so those of every
  // thread are added up here.
  for (fs::directory_iterator it(proc / "task", error), end; !error && it != end; it.increment(error)) {
    const uint64_t voluntary = StatusValue(it->path() / "status", "voluntary_ctxt_switches");
    sample.wakeUps += voluntary;
    sample.contextSwitches += voluntary + StatusValue(it->path() / "status", "nonvoluntary_ctxt_switches");
  }
  return sample;
}

int CountTimeWait(const std::vector<uint16_t>& ports) {
  constexpr char kTimeWait[] = "06";
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  int count = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (!(fields >> slot >> local >> remote >> state) || state != kTimeWait) continue;
    uint16_t localPort = PortOf(local), remotePort = PortOf(remote);
    // A socket counts once even when both of its ports are in the list.
    if (std::any_of(ports.begin(), ports.end(), [&](uint16_t p) { return p == localPort || p == remotePort; }))
      ++count;
  }
  return count;
}

}  // namespace scalebench
