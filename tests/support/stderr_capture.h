#pragma once
// Collects the lines this process writes to its standard error (where the trace sink writes)
// while the capture lives, and passes them on to the real standard error. Tests wait for trace
// lines with it.
//
// Threads: one reader thread of its own; the other operations may be called from any thread.
// Child processes started meanwhile inherit the capture as their standard error; their lines
// are collected too, and the capture ends without waiting for them.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // The first whole line at or after index `from` that contains `text`; its index in `at`.
  std::optional<std::string> WaitForLine(std::string_view text, std::chrono::milliseconds limit,
                                         size_t from = 0, size_t* at = nullptr);
  // The whole lines that contain `text`.
  std::vector<std::string> LinesWith(std::string_view text);
  size_t LineCount();

 private:
  void Read();

  int m_saved = -1;  // the real standard error
  int m_read = -1;   // the pipe's end the reader reads
  int m_stop = -1;   // eventfd that ends the reader
  std::thread m_reader;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::string> m_lines;  // m_lock
  std::string m_partial;             // reader thread
};

}  // namespace testsupport
