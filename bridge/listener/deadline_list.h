#pragma once
// DeadlineList: the connections of one I/O thread in the order their deadlines fall due, with a
// single timer for all of them. Every connection's deadline is "now + one fixed time", so a new
// one goes to the back and the front is always the next to fall due; the timer is armed for the
// front only, and a connection that ends before its deadline costs no timer operation.
//
// Threads: used only by the thread that runs its io_context. Entries are not owned; an entry
// must be removed before it is destroyed, and must stay alive while it is in the list.

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace listener {

class DeadlineEntry {
 public:
  virtual ~DeadlineEntry() = default;
  // The deadline has passed; the entry is out of the list already.
  virtual void OnDeadline() = 0;

 private:
  friend class DeadlineList;
  DeadlineEntry* m_previous = nullptr;
  DeadlineEntry* m_next = nullptr;
  std::chrono::steady_clock::time_point m_deadline{};
  bool m_linked = false;
};

class DeadlineList {
 public:
  explicit DeadlineList(boost::asio::io_context& io) : m_timer(io) {}
  DeadlineList(const DeadlineList&) = delete;
  DeadlineList& operator=(const DeadlineList&) = delete;

  // Puts the entry in (again) with the deadline.
  void Add(DeadlineEntry* entry, std::chrono::steady_clock::time_point deadline);
  // Takes the entry out; nothing when it is not in.
  void Remove(DeadlineEntry* entry);
  // Takes every entry out (the worker has stopped).
  void Clear();

 private:
  void Arm();
  void OnTimer();

  boost::asio::steady_timer m_timer;
  DeadlineEntry* m_front = nullptr;
  DeadlineEntry* m_back = nullptr;
  bool m_armed = false;
  std::chrono::steady_clock::time_point m_armedFor{};
};

}  // namespace listener
