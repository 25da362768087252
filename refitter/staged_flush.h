#pragma once
// Brings staged files to the disk beside the unpacking: the run hands over each file as soon
// as it is written, and a thread of its own waits for the disk (fdatasync) while the run
// unpacks the next. Before the first rename the run waits until every file is on disk.
//
// Owned by the patch run. Add and Wait are called on the run's thread; the flushing thread
// is started by the constructor and joined by the destructor, which closes whatever was not
// flushed yet. m_lock guards everything below it.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/unique_fd.h"
#include "refitter/file_fault.h"

namespace refitter {

class CStagedFlush {
 public:
  // At most this many files wait for the flushing thread; Add blocks beyond it.
  static constexpr std::size_t kMaxWaiting = 64;

  CStagedFlush();
  ~CStagedFlush();
  CStagedFlush(const CStagedFlush&) = delete;
  CStagedFlush& operator=(const CStagedFlush&) = delete;

  // Takes the open file, written whole; `file` names it in a fault.
  void Add(platform::UniqueFd fd, std::filesystem::path file);
  // Waits until every file added so far is on disk. The first failure, naming its file; once a
  // flush failed, later files are closed without one.
  [[nodiscard]] std::optional<FileFault> Wait();

 private:
  struct Waiting {
    platform::UniqueFd fd;
    std::filesystem::path file;
  };
  void Flush(std::stop_token stop);

  std::mutex m_lock;
  std::condition_variable_any m_changed;
  std::deque<Waiting> m_waiting;
  bool m_flushing = false;  // the thread holds a file taken from m_waiting
  std::optional<FileFault> m_fault;
  std::jthread m_thread;  // last: joined before the members it uses go
};

}  // namespace refitter
