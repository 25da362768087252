#pragma once
// Runs zel-station as a child process for tests and benchmarks: sends it command lines and
// waits, with deadlines, for the JSON lines it writes.
//
// Owned by one test thread; a reader thread (joined by the destructor) collects the lines.
// m_lock guards m_lines and m_ended.

#include <json/value.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace station {

class StationProcess {
 public:
  StationProcess() = default;
  ~StationProcess();
  StationProcess(const StationProcess&) = delete;
  StationProcess& operator=(const StationProcess&) = delete;

  // Keeps only the lines `keep` accepts (the "listening" line always), so that a long run that
  // reads the rest from the station's --log file holds little. Called before Start.
  void KeepOnly(std::function<bool(const Json::Value&)> keep) { m_keep = std::move(keep); }

  // Starts build/bin/zel-station (next to the running program) with the arguments and waits for
  // its "listening" line; false when it does not come.
  [[nodiscard]] bool Start(const std::vector<std::string>& arguments,
                           std::chrono::milliseconds limit = std::chrono::seconds(30));
  uint16_t Port() const { return m_port; }
  pid_t Pid() const { return m_pid; }

  void Command(const std::string& line);

  // The first line at or after index `from` that matches, waiting up to `limit`.
  [[nodiscard]] std::optional<Json::Value> WaitFor(const std::function<bool(const Json::Value&)>& match,
                                                   std::chrono::milliseconds limit, size_t from = 0,
                                                   size_t* foundAt = nullptr);
  // The first line of the type at or after `from`.
  [[nodiscard]] std::optional<Json::Value> WaitForType(const std::string& type, std::chrono::milliseconds limit,
                                                       size_t from = 0, size_t* foundAt = nullptr);
  std::vector<Json::Value> Lines() const;
  // The lines from index `from` on.
  std::vector<Json::Value> LinesFrom(size_t from) const;
  size_t LineCount() const;

  // Halts the process where it stands (SIGSTOP), as a station whose machine hangs: it reads
  // nothing and answers nothing until Resume (SIGCONT); its connections stay open.
  void Pause();
  void Resume();

  // Ends the process (SIGTERM) and waits for it.
  void Stop();

 private:
  void ReadLines(int fd);

  pid_t m_pid = -1;
  int m_input = -1;
  uint16_t m_port = 0;
  std::thread m_reader;
  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  std::function<bool(const Json::Value&)> m_keep;  // set before the reader thread starts
  std::vector<Json::Value> m_lines;
  bool m_ended = false;
};

}  // namespace station
