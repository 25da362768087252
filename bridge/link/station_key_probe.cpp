/*
 * Opens a connection to a station, sends one hello and turns the reply into a key or an error
 * text. The calling thread starts the transport, connects, sends and then sleeps, while the
 * transport's threads hand the reply or the disconnect to a catcher that wakes it; the catcher's
 * lock guards what the two sides share. Teardown mirrors setup, so whatever was started is stopped
 * again on every path out.
 */
#include "bridge/link/station_key_probe.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "bridge/link/inbound_messages.h"
#include "bridge/link/link_trace.h"
#include "bridge/link/outbound_messages.h"
#include "bridge/link/station_protocol.h"
#include "libs/tcplane/tcplane.h"
#include "platform/annotated_mutex.h"

namespace zel {
namespace {

// Collects the hello reply of one connection. Tcplane calls it on its threads; the probe waits.
class HelloCatcher final : public CLinkCallBack {
 public:
  HelloCatcher() = default;
  virtual ~HelloCatcher() = default;
  void OnDisconnect(int /*connection*/) override {
    platform::sync::MutexLock lock(m_lock);
    m_disconnected = true;
    m_changed.NotifyAll();
  }
  void OnReceive(int /*connection*/, const uint8_t* data, uint32_t count) override {
    if (data == nullptr || count == 0 || data[0] != ZELCMD_HELLO) return;
    std::optional<HelloReply> reply = ParseHelloReply({data, count});
    // Status 3 is a hello the link ignores too; it keeps waiting.
    if (!reply || reply->status == 3) return;
    platform::sync::MutexLock lock(m_lock);
    // The first usable reply wins, so a repeated hello cannot swap the key after the waiter was
    // woken.
    if (m_answered) return;
    m_answered = true;
    m_status = reply->status;
    m_version = reply->version;
    m_lengthMatches = reply->keyLengthMatches;
    m_key.assign(reply->key.begin(), reply->key.end());
    m_changed.NotifyAll();
  }
  void OnSendComplete(int /*connection*/, WsSendBuffer* buffer, int /*status*/) override {
    // An accepted send hands the malloc'd bytes over to this callback, which frees them whatever
    // the release tag or the status says.
    if (buffer != nullptr) std::free(buffer->pBuffer);
  }
  void OnNotify(int, int, int) override {}

  // Waits for the reply or the end of the connection; false at the deadline.
  bool WaitForReply(uint32_t waitMs) {
    // Fixed once before the loop: a wake-up that brought neither reply nor disconnect does not
    // lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    platform::sync::MutexLock lock(m_lock);
    while (!m_answered && !m_disconnected) {
      if (!m_changed.WaitUntil(m_lock, deadline)) break;
    }
    // Tests the answer instead of the reason the loop ended, so a reply counts even when the
    // station closed right behind it.
    return m_answered;
  }
  bool Disconnected() {
    platform::sync::MutexLock lock(m_lock);
    return m_disconnected;
  }

  // The version is filled in beside an error too, so the caller can name it even when no key came.
  StationKeyProbe Result() {
    platform::sync::MutexLock lock(m_lock);
    StationKeyProbe probe;
    probe.version = m_version;
    if (m_status == 1) {
      probe.error = "the station refused the bridge's protocol version";
    } else if (m_status == 2 || (m_status == 0 && m_key.empty())) {
      probe.error = "the station offers no key";
    } else if (!m_lengthMatches) {
      probe.error = "the station's hello announces a key of another length than it holds";
    } else {
      probe.key = m_key;
    }
    return probe;
  }

 private:
  platform::sync::Mutex m_lock;
  platform::sync::ConditionVariable m_changed;
  bool m_answered GUARDED_BY(m_lock) = false;
  bool m_disconnected GUARDED_BY(m_lock) = false;
  uint32_t m_status GUARDED_BY(m_lock) = 0;
  uint32_t m_version GUARDED_BY(m_lock) = 0;
  bool m_lengthMatches GUARDED_BY(m_lock) = false;
  std::vector<uint8_t> m_key GUARDED_BY(m_lock);
};

}  // namespace

StationKeyProbe ProbeStationKey(const std::string& host, uint16_t port, uint32_t waitMs) {
  StationKeyProbe probe;
  if (!WsInitialize(0)) {
    probe.error = "the station transport cannot start";
    return probe;
  }
  const WsClientHandle transport = StartIocpClient();
  if (transport == 0) {
    // Only the initialisation succeeded by now, so only that is undone.
    WsUninitialize();
    probe.error = "the station transport cannot start";
    return probe;
  }
  // Destroyed after the transport stopped: its last callbacks have run by then.
  HelloCatcher catcher;
  const int connection = WsConnect(transport, &catcher, host.c_str(), port);
  if (connection == 0) {
    const int error = WsGetLastError();
    probe.error = "cannot connect: " + (error == kWsErrorHostNotFound ? std::string("host not found")
                                                                      : std::generic_category().message(error));
  } else {
    const std::vector<uint8_t> hello = BuildHello();
    auto* buffer = static_cast<uint8_t*>(std::malloc(hello.size()));
    WsSendBuffer descriptor{buffer, static_cast<uint32_t>(hello.size()), kReleaseQueued};
    if (buffer != nullptr) std::memcpy(buffer, hello.data(), hello.size());
    // Until the transport accepts the message the buffer belongs to this function. After that only
    // the callback may free it, or it would be freed twice; free also takes the null of a failed
    // malloc.
    if (buffer == nullptr || WsAsyncSend(transport, connection, &descriptor) != kWsSendAccepted) {
      std::free(buffer);
      probe.error = "cannot send the hello";
    } else if (catcher.WaitForReply(waitMs)) {
      probe = catcher.Result();
    } else {
      // The wait returns false for a closed connection as well as for the deadline, so the flag
      // tells the two apart.
      probe.error = catcher.Disconnected() ? "the station closed the connection without answering the hello"
                                           : "no answer to the hello within " + WaitText(waitMs);
    }
    (void)WsDisconnect(transport, connection);
    (void)WsCloseHandle(transport, connection);
  }
  StopIocpClient(transport);
  WsUninitialize();
  return probe;
}

}  // namespace zel
