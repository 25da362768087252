// The link thread: first connection, the wait on the seven events, reconnecting, registering
// and the stop procedure.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "bridge/link/byte_io.h"
#include "bridge/link/keepalive_wait.h"
#include "bridge/link/link_notes.h"
#include "bridge/link/login_credentials.h"
#include "bridge/link/outbound_messages.h"
#include "bridge/link/recorder_client_factory.h"
#include "bridge/link/zel_link.h"
#include "bridge/support/window_messages.h"
#include "platform/deadline.h"

void CZELLink::Run() {
  const platform::AttachedProgress progress(m_health->LinkThread());
  m_health->StationConnecting();
  int result = ConnectFirst();
  m_state.StampStatusTime(/*onlyIfUnset=*/false);
  if (result == zel::kLoginOk) {
    m_health->StationLoggedIn();
    StartClientIfIdle();
  } else {
    TraceLoginFailure(result);
    // A refusal for the station's key has given its own note.
    if (result != zel::kLoginKeyNotTrusted) m_state.SetStatusNote(NoteForLoginResult(result));
    m_reconnectArmed.store(true);
    if (ReconnectLoop() == ReconnectOutcome::kStopped) {
      m_health->StationOff();
      m_stop.Set();
      return;
    }
  }
  MainLoop();
  m_health->StationOff();
}

void CZELLink::MainLoop() {
  platform::Event* events[] = {&m_stop,
                               &m_disconnectRequest,
                               &m_connectionLost,
                               &m_state.RegisterEvent(),
                               &m_state.OutQueueEvent(),
                               &m_state.StatusQueueEvent(),
                               &m_diskReport};
  uint32_t t0 = platform::GetTickCount();
  for (;;) {
    uint32_t wait = KeepaliveWait(m_waitTimeout.load(), platform::GetTickCount() - t0,
                                  m_keepaliveInterval.load());
    // While messages wait, look again when the station could first count as stalled. (A
    // message another thread offers during the wait is looked at when the wait ends.)
    wait = std::min(wait, m_sendWatch.MsUntilStalled(platform::GetTickCount()));
    // A thousand links' time-outs end together on a grid.
    int signalled = platform::WaitForAny(events, wait, platform::kTickGridMs);
    if (m_sendWatch.Stalled(platform::GetTickCount())) LeaveStalledConnection();
#ifdef QB_TEST_HOOKS
    StallIfAskedForTest();
#endif
    switch (signalled) {
      case kStop:
        // The destroyer signals the stop right after the disconnect request, which the lower
        // index hides: the station still gets its logout.
        if (m_disconnectRequest.Wait(0)) StopProcedure();
        return;
      case kDisconnectRequest:
        StopProcedure();
        return;
      case kConnectionLost: {
        std::string reason = TakeLostReason();
        m_trace.LineF(platform::TraceLevel::kWarning, "station connection lost%s%s; connecting again",
                      reason.empty() ? "" : ": ", reason.c_str());
        m_waitTimeout.store(platform::kInfinite);
        m_registered.store(false);
        m_health->StationFailed(reason.empty() ? "the connection was lost" : reason);
        if (ReconnectLoop() == ReconnectOutcome::kStopped) return;
        break;
      }
      case kRegister:
        Register();
        break;
      case kOutQueue:
        SendOneEventRecord();
        if (m_registered.load()) ProcessOneCommand();
        if (m_state.StatusQueueEvent().Wait(0)) {
          ProcessOneStatusChange();
          t0 = platform::GetTickCount();
        }
        break;
      case kStatusQueue:
        ProcessOneStatusChange();
        t0 = platform::GetTickCount();
        break;
      case kDiskReport:
        m_state.BuildDiskReport(true);
        break;
      case platform::kWaitTimeout:
        if (platform::GetTickCount() - t0 > m_keepaliveInterval.load()) {
          // A failed send stops the periodic messages (NoteSendResult) or means a connection
          // that is gone, whose loss the transport reports.
          if (m_registered.load()) {
            (void)SendStatus();
          } else {
            (void)SendStatic(zel::kKeepaliveMessage, kReleaseStatic);
          }
          t0 = platform::GetTickCount();
        }
        break;
      default:
        m_trace.Line("link wait failed", platform::TraceLevel::kError);
        return;
    }
  }
}

CZELLink::ReconnectOutcome CZELLink::ReconnectLoop() {
  if (!m_reconnectArmed.exchange(false)) return ReconnectOutcome::kConnected;
  for (;;) {
    PostToMainWindow(UM_LINKSTATE, m_row.load(), 0);
    if (m_stop.Wait(m_timings.reconnectPauseMs)) return ReconnectOutcome::kStopped;
    int result = Reconnect();
    if (result != zel::kLoginOk) {
      TraceLoginFailure(result);
      platform::sync::MutexLock lock(m_locks.connection);
      CloseConnectionLocked();
      continue;
    }
    (void)SendStatic(zel::kServerListRequest, kReleaseStatic);  // a help only, asked at each login
    m_trace.LoggedIn();
    m_health->StationLoggedIn();
    TakeLostReason();  // a loss signalled meanwhile was absorbed by this connection
    m_trace.LineF(platform::TraceLevel::kNotice, "UM_LINKSTATE 1 (logged in at station %s)",
                  m_attemptStation.c_str());
    StartClientIfIdle();
    // Whatever dropped the connection (the station, a failed send, the recorder), the station
    // gets the device it knew at once: a running recorder client may not report it again.
    if (m_state.HasDeviceDescription()) m_state.RegisterEvent().Set();
    return ReconnectOutcome::kConnected;
  }
}

void CZELLink::Register() {
  if (m_registered.load()) return;
  std::vector<uint8_t> message = m_state.TakeRegistrationMessage();
  auto* copy = message.empty() ? nullptr : static_cast<uint8_t*>(std::malloc(message.size()));
  if (copy == nullptr) {
    m_trace.Line("malloc fail", platform::TraceLevel::kError);
    ConnectionLost("the device description could not be copied");
    return;
  }
  zel::PatchTime(message, zel::kDeviceInfoTimeOffset, platform::GetLocalTime());
  message[zel::kDeviceInfoFlagOffset] = 1;
  std::memcpy(copy, message.data(), message.size());
  if (!SendAndWait(copy, static_cast<uint32_t>(message.size()))) {
    ConnectionLost("the device description could not be sent");
    return;
  }
  m_registered.store(true);
  m_health->StationRegistered();
  PostToMainWindow(UM_LINKSTATE, m_row.load(), 1);
  m_state.StampStatusTime(/*onlyIfUnset=*/true);
  m_state.FoldWaitingChanges();
  CLinkState::ChannelState shown = m_state.StatusBlockChannels();
  bool sent = SendStatus();
  m_lastSentAlarm = sent ? shown.alarm : ChannelMasks{};
  m_lastSentVideoLoss = sent ? shown.videoLoss : ChannelMasks{};
  // Not one the last disk change made stale: the next disk list describes the storage afresh.
  if (m_state.StorageInfoBuilt()) SendStorageInfoNow();
  SendOneEventRecord();
  m_state.WakeForWaitingMessages();
}

void CZELLink::StopProcedure() {
  m_waitTimeout.store(platform::kInfinite);
  m_registered.store(false);
  m_reconnectArmed.store(false);
  {
    platform::sync::MutexLock lock(m_locks.connection);
    if (m_connection.load() != 0) {
      // The connection closes either way; the logout is a courtesy to the station.
      (void)SendAndWait(const_cast<uint8_t*>(zel::kLogoutMessage), 1, m_timings.stopLogoutMs);
      CloseConnectionLocked();
    }
  }
  TeardownClient();
  m_stop.Set();
}

void CZELLink::TraceLoginFailure(int result) {
  const std::string reason = !m_loginRefusal.empty()
                                 ? m_loginRefusal
                                 : LoginFailureReason(result, m_connectError, m_timings.loginWaitMs);
  m_health->StationFailed(reason);
  if (result == zel::kLoginKeyNotTrusted) {
    m_trace.Refused(m_loginRefusal);
    return;
  }
  m_trace.Failed(m_attemptStation, reason);
}

void CZELLink::StartClientIfIdle() {
  platform::sync::MutexLock lock(m_locks.connection);
  if (m_client == nullptr || m_client->IsRunning()) return;
  m_client->SetCallback(this);
  m_client->Start();
}

void CZELLink::TeardownClient() {
  RecorderClientPtr client;
  {
    platform::sync::MutexLock lock(m_locks.connection);
    client = std::move(m_client);
    if (client != nullptr) client->SetCallback(nullptr);
  }
  // Destroyed outside the lock: destruction joins the client's worker, which may be waiting for
  // this lock to deliver a last report.
  client.reset();
}

#ifdef QB_TEST_HOOKS
void CZELLink::StallIfAskedForTest() {
  const char* name = std::getenv("QB_TEST_STALL_LINK");
  if (name == nullptr || m_stationUser != name || !m_registered.load()) return;
  m_trace.Line("stalled for a test", platform::TraceLevel::kWarning);
  // The waits below must not count as the thread's own: it is to look hung.
  platform::ThreadProgress* progress = platform::ThreadProgress::Current();
  platform::ThreadProgress::Restore(nullptr);
  (void)m_stop.Wait(platform::kInfinite);
  platform::ThreadProgress::Restore(progress);
}
#endif
