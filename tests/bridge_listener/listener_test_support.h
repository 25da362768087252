#pragma once
// Peers for listener tests: an owner that records what reaches it, and a raw TCP sender that
// can pick its source address (127.0.0.x or ::1) and send any bytes.
//
// Threads: RecordingOwner is called on listener threads and read by the test thread (m_mutex
// guards its record). A TestSender belongs to one thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/listener/event_owner.h"

namespace listenertest {

using namespace std::chrono_literals;

inline const std::string kAlarmPath = "/LAPI/V1.0/System/Event/Notification/Alarm";

struct Received {
  std::string rawUrl;
  std::string body;
};

class RecordingOwner : public CEventOwner {
 public:
  RecordingOwner(std::string key, std::vector<std::string> urls);

  int OnHttpEvent(std::string rawUrl, std::string body) override;

  // Waits until at least `count` requests arrived; false at the deadline.
  bool WaitFor(std::size_t count, std::chrono::milliseconds timeout = 5s);
  std::vector<Received> Requests();
  std::size_t Count();

  // From now on every request counts as one too many (the owner has been removed).
  void MarkRemoved() { m_removed.store(true); }
  std::size_t AfterRemoval() const { return m_afterRemoval.load(); }

 private:
  std::mutex m_mutex;
  std::condition_variable m_arrived;
  std::vector<Received> m_requests;  // guarded by m_mutex
  std::atomic<bool> m_removed{false};
  std::atomic<std::size_t> m_afterRemoval{0};
};

class TestSender {
 public:
  // Connects from `source` to the port on `destination`; null when the connection is refused or
  // cannot be made.
  static std::unique_ptr<TestSender> Connect(uint16_t port, const std::string& source = "127.0.0.1",
                                             const std::string& destination = "127.0.0.1");
  ~TestSender();
  TestSender(const TestSender&) = delete;
  TestSender& operator=(const TestSender&) = delete;

  bool Send(std::string_view bytes);
  void ShutdownSend();
  // Reads until `count` header blocks ("\r\n\r\n") arrived, the peer closed or the deadline
  // passed; returns what arrived.
  std::string ReadAnswers(int count, std::chrono::milliseconds timeout = 5s);
  // Reads until the peer closes; false when it is still open at the deadline.
  bool ReadUntilClosed(std::string& bytes, std::chrono::milliseconds timeout = 5s);

 private:
  explicit TestSender(int fd) : m_fd(fd) {}
  // Waits for input up to the deadline, appends it; false at the deadline, true with `closed`
  // set when the peer closed or reset.
  bool ReadSome(std::string& bytes, std::chrono::steady_clock::time_point deadline, bool& closed);

  int m_fd;
  std::string m_pending;  // read past the answers asked for
};

// One whole push the devices' way: POST, text/plain, "Json=" body, Connection: close, no Host.
std::string Push(std::string_view target, std::string_view body);
// Sends one request on a new connection and returns everything until the listener closes.
std::string ExchangeOnce(uint16_t port, std::string_view request, const std::string& source = "127.0.0.1");

}  // namespace listenertest
