#include "bridge/link/zel_link.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "bridge/health/link_identity.h"
#include "bridge/config/settings_files.h"
#include "bridge/link/byte_io.h"
#include "bridge/link/outbound_messages.h"
#include "bridge/link/recorder_client_factory.h"
#include "bridge/link/storage_records.h"
#include "bridge/support/window_messages.h"
#include "platform/secret_wipe.h"

namespace {

platform::GUID MakeLinkGuid() {
  platform::GUID guid;
  if (platform::CreateGuid(guid)) return guid;
  guid = {};
  guid.Data1 = platform::GetTickCount();
  guid.Data2 = 0x15EA;
  std::memcpy(guid.Data4, "NOGUID", 6);
  return guid;
}

uint64_t ChannelBits(ChannelMasks masks) { return uint64_t{masks.lo} | uint64_t{masks.hi} << 32; }

const char* DiskStateWord(uint8_t state) {
  switch (state) {
    case kDiskFull: return "full";
    case kDiskMissing: return "missing";
    default: return "error";
  }
}

// A login's buffer holds the credentials, encrypted or in the station's plain form: every
// buffer the link releases is wiped first, so none of them lingers on the heap.
void FreeMessage(uint8_t* bytes, uint32_t length) {
  platform::WipeBytes(bytes, length);
  std::free(bytes);
}

}  // namespace

CZELLink::CZELLink(WsClientHandle transport, LinkTimings timings)
    : m_timings(timings),
      m_transport(transport),
      m_guid(MakeLinkGuid()),
      m_state(*this, m_locks),
      m_keepaliveInterval(timings.keepaliveMs),
      m_sendWatch(timings.stalledSendMs) {}

CZELLink::~CZELLink() {
  m_stop.Set();
  if (m_thread.joinable()) m_thread.join();
  {
    platform::sync::MutexLock lock(m_locks.connection);
    CloseConnectionLocked();
  }
  TeardownClient();
  m_translation.reset();
  // The transport may still be delivering the last callbacks of closed connections.
  platform::sync::MutexLock live(m_liveLock);
  while (m_liveConnections > 0) m_liveChanged.Wait(m_liveLock);
  platform::WipeText(m_stationPassword);
}

bool CZELLink::Start(const tagZELClientData& record, uint32_t row) {
  if (m_thread.joinable()) return false;
  m_row = row;
  m_stationPort = record.wStationPort;
  m_stationHost = FieldText(record.szStationAddress);
  m_stationUser = FieldText(record.szStationLoginId);
  m_stationPassword = FieldText(record.szStationPassword);
  m_trace.SetLink(m_stationUser);
  m_health = std::make_shared<health::LinkHealth>(health::IdentityOf(record));
  m_pins = trust::PinStore::Shared(BridgeFolders{DefaultDataFolder(), {}}.PinFile());
  RecorderClientChoice choice = CreateRecorderClient(record, *this, m_guid, m_state, m_timings);
  if (!choice.supported) return false;
  if (choice.client != nullptr) choice.client->SetHealth(m_health.get());
  m_state.SetRecorderHttpPort(choice.client != nullptr ? choice.client->DevicePort() : kDefaultDevicePort);
  {
    platform::sync::MutexLock lock(m_locks.connection);
    m_client = std::move(choice.client);
    m_translation = std::move(choice.translation);
  }
  try {
    m_thread = std::thread([this] { Run(); });
    pthread_setname_np(m_thread.native_handle(), "ZELLink");
  } catch (const std::system_error&) {
    m_trace.Line("cannot create the link thread", platform::TraceLevel::kError);
    return false;
  }
  return true;
}

void CZELLink::RequestStop() { m_disconnectRequest.Set(); }

void CZELLink::NoteChanged() { PostToMainWindow(UM_LINKNOTE, m_row.load(), 1); }

std::vector<zel::StationAddress> CZELLink::AlternateAddresses() const {
  platform::sync::MutexLock lock(m_locks.data);
  return m_alternates;
}

// ---- Transport callbacks ----

void CZELLink::OnDisconnect(int connection) {
  if (connection > m_lastClosedConnection.load()) {
    m_reply.Set();
    m_sendCompleted.Set();
    ConnectionLost("the station closed the connection");
    platform::sync::MutexLock lock(m_locks.connection);
    if (m_client != nullptr && ClientSessionFollowsStation() && m_client->IsRunning()) m_client->Disconnect();
  }
  platform::sync::MutexLock live(m_liveLock);
  --m_liveConnections;
  m_liveChanged.NotifyAll();
}

void CZELLink::OnReceive(int /*connection*/, const uint8_t* data, uint32_t count) {
  if (data == nullptr || count == 0) return;
  std::span<const uint8_t> message(data, count);
  switch (message[0]) {
    case ZELCMD_UNSUPPORTED:
    case 11:
    case 12:
    case 16:
    case 28:
      return;
    case ZELCMD_LOGIN:
      if (auto result = zel::ParseLoginReply(message)) {
        m_loginResult.store(*result);
        m_reply.Set();
      }
      return;
    case ZELCMD_RECONNECT:
      ConnectionLost("the station asked for a new connection");
      return;
    case ZELCMD_KEEPALIVE:
      // A send fails only on a connection that is gone, and its loss is handled where the
      // transport reports it; so for every answer here.
      (void)SendStatic(zel::kKeepaliveMessage, kReleaseStatic);
      return;
    case ZELCMD_DISKREPORT:
      m_diskReport.Set();
      return;
    case ZELCMD_HELLO:
      OnHelloReply(message);
      return;
    case ZELCMD_SERVERLIST:
      if (auto list = zel::ParseServerList(message)) {
        platform::sync::MutexLock lock(m_locks.data);
        m_alternates = std::move(*list);
      }
      return;
    case ZELCMD_STORAGE:
      if (count >= 2 && message[1] == 0) SendStorageInfoNow();
      return;
    default:
      (void)Send(zel::BuildUnsupported(message[0]), kReleaseAnswer);
      return;
  }
}

void CZELLink::OnSendComplete(int /*connection*/, WsSendBuffer* buffer, int /*status*/) {
  if (buffer == nullptr) return;
  m_sendWatch.Completed(platform::GetTickCount());
  uint8_t* bytes = buffer->pBuffer;
  switch (buffer->dwRelease) {
    case kReleaseStatic:
      return;
    case kReleaseSynchronous:
      if (bytes != zel::kLogoutMessage) FreeMessage(bytes, buffer->dwLength);
      m_sendCompleted.Set();
      return;
    default:
      FreeMessage(bytes, buffer->dwLength);
      return;
  }
}

bool CZELLink::ClientSessionFollowsStation() const {
  // A push-only recorder tells nothing again: ending its session would lose what it reports
  // while the station is away, so it keeps running and the next registration carries it. A
  // polled recorder's new session reads its whole state again.
  return m_client->ClientType() != kClientTypeUniview;
}

void CZELLink::OnNotify(int, int, int) {}

void CZELLink::OnLog(const char*, CLogClient*, int) {}

void CZELLink::OnReport(int code, const char* /*deviceAddress*/, CLogClient* client,
                        const char* json, const void* record) {
  if (client == nullptr) return;
  int type = client->ClientType();
  if (type != kClientTypeRaysharp && type != kClientTypeUniview) return;
  platform::sync::MutexLock lock(m_locks.connection);
  if (code == kReportRecorderLost) {
    // The station sees the link drop and come back.
    if (HasStationConnection()) m_state.DropStationConnection("the recorder was lost");
    return;
  }
  if (m_translation == nullptr || m_translation->ClientType() != type) return;
  // Status changes an alarm report queues carry the time its reply came in, so that the alarm's
  // way through the bridge is timed.
  m_state.SetReportReplyTime(code == kReportAlarms ? client->ReplyReceivedAtNs() : 0);
  m_translation->Translate(code, *client, json, record);
  m_state.SetReportReplyTime(0);
  PublishReportHealth(code);
}

void CZELLink::PublishReportHealth(int code) {
  if (!m_health) return;
  // Alarm reports carry disk alarms too (pushing families); before the first disk list the
  // disks stay unknown.
  if (code == kReportStorage || (code == kReportAlarms && m_state.StorageInfoBuilt())) {
    std::vector<health::FaultyDisk> faulty;
    for (const auto& [id, state] : m_state.FaultyDisks()) faulty.push_back({id, DiskStateWord(state)});
    m_health->Disks(static_cast<uint32_t>(m_state.KnownDiskCount()), std::move(faulty));
  }
  if (code == kReportAlarms) {
    m_health->AlarmReceived();
    m_health->TamperReported(ChannelBits(m_state.TakeNewTamper()));
  }
  if (code == kReportAlarms || code == kReportChannelList) {
    const CLinkState::ChannelState channels = m_state.CurrentChannels();
    m_health->ActiveAlarms(ChannelBits(channels.alarm), ChannelBits(channels.videoLoss));
  }
}

// ---- Sending ----

bool CZELLink::SendOwned(uint8_t* buffer, uint32_t length, uint32_t releaseTag) {
  {
    platform::sync::MutexLock lock(m_locks.connection);
    for (;;) {
      int connection = m_connection.load();
      if (connection == 0) break;
      WsSendBuffer descriptor{buffer, length, releaseTag};
      m_sendWatch.Offering(platform::GetTickCount());
      int result = WsAsyncSend(m_transport, connection, &descriptor);
      if (result == kWsSendAccepted) return true;
      m_sendWatch.NotTaken();
      if (result != kWsSendBusy) break;
      if (m_sendWatch.Stalled(platform::GetTickCount())) {
        LeaveStalledConnectionLocked();
        break;
      }
      if (m_stop.Wait(m_timings.busyRetryMs)) break;
    }
  }
  bool isStatic = releaseTag == kReleaseStatic || buffer == zel::kLogoutMessage;
  if (!isStatic) FreeMessage(buffer, length);
  return false;
}

bool CZELLink::Send(std::span<const uint8_t> message, uint32_t releaseTag) {
  if (message.empty()) return false;
  auto* buffer = static_cast<uint8_t*>(std::malloc(message.size()));
  if (buffer == nullptr) return false;
  std::memcpy(buffer, message.data(), message.size());
  return SendOwned(buffer, static_cast<uint32_t>(message.size()), releaseTag);
}

bool CZELLink::SendStatic(const uint8_t* message, uint32_t releaseTag) {
  // The transport only reads what it sends; the constant stays constant.
  return SendOwned(const_cast<uint8_t*>(message), 1, releaseTag);
}

bool CZELLink::SendAndWait(uint8_t* buffer, uint32_t length, uint32_t stopGraceMs) {
  m_sendCompleted.Reset();
  if (!SendOwned(buffer, length, kReleaseSynchronous)) return false;
  platform::Event* events[] = {&m_stop, &m_sendCompleted};
  for (;;) {
    int signalled = platform::WaitForAny(events, m_sendWatch.CheckPeriodMs());
    if (signalled == 0) return stopGraceMs > 0 && m_sendCompleted.Wait(stopGraceMs);
    if (signalled != platform::kWaitTimeout) return signalled == 1;
    if (m_sendWatch.Stalled(platform::GetTickCount())) {
      LeaveStalledConnection();
      return false;
    }
  }
}

void CZELLink::LeaveStalledConnection() {
  platform::sync::MutexLock lock(m_locks.connection);
  LeaveStalledConnectionLocked();
}

void CZELLink::LeaveStalledConnectionLocked() {
  if (m_connection.load() == 0) return;
  CloseConnectionLocked(/*abort=*/true);
  RequestReconnect("station " + m_stationHost + " took nothing for " +
                   std::to_string(m_timings.stalledSendMs / 1000) + " s while messages waited");
}

void CZELLink::RequestReconnect(std::string_view reason) {
  m_reply.Set();
  m_sendCompleted.Set();
  ConnectionLost(reason);
  PostToMainWindow(UM_LINKSTATE, m_row.load(), 0);
}

void CZELLink::ConnectionLost(std::string_view reason) {
  {
    platform::sync::MutexLock lock(m_lostReasonLock);
    if (m_lostReason.empty()) m_lostReason = reason;
  }
  m_connectionLost.Set();
}

std::string CZELLink::TakeLostReason() {
  platform::sync::MutexLock lock(m_lostReasonLock);
  return std::exchange(m_lostReason, {});
}

void CZELLink::SendStorageInfo() {
  // The station takes storage only from a registered device; the registration sends what was
  // built before it. Registered is set before the registration reads the storage info, and the
  // storage info is built before this test, so one of the two sends it.
  if (m_registered.load()) SendStorageInfoNow();
}

void CZELLink::SendStorageInfoNow() {
  std::vector<uint8_t> message = m_state.StorageInfoMessage();
  if (message.empty()) return;
  zel::PatchTime(message, zel::kStorageInfoTimeOffset, platform::GetLocalTime());
  // Sent again with the next registration when the connection is gone.
  (void)Send(message, kReleaseAnswer);
}
