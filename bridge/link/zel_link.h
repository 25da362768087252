#pragma once
// CZELLink: one running link — the station session of one link record (connection, login,
// registration, the link thread and its periodic sending) and the recorder client whose
// reports its family translation turns into changes of the shared state (CLinkState), which
// the link thread sends.
//
// Threads: the main window creates, starts, stops and destroys the link (destruction on the
// window's deletion worker, never the window thread); the link thread (Run) does the connecting,
// logging in, registering and periodic sending; the transport's threads call OnReceive,
// OnSendComplete and OnDisconnect; the recorder client's threads call OnReport.
//
// Locks (LinkLocks, see link_locks.h for the order): the connection lock is held for every call
// into the transport and guards the recorder client and its translation; OnReport runs entirely
// under it. The data lock guards the station key and the alternate addresses here, and the
// state's own fields. Members name the lock that guards them. Fields the link thread alone
// writes and the transport threads read are atomics; the last-sent masks belong to the link
// thread.
//
// Owns its recorder client and its translation, the shared state and its transport connection;
// the transport itself (one per program) is not owned.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge/config/link_record.h"
#include "bridge/health/link_health.h"
#include "bridge/config/pin_store.h"
#include "bridge/link/inbound_messages.h"
#include "bridge/link/link_locks.h"
#include "bridge/link/link_state.h"
#include "bridge/link/link_trace.h"
#include "bridge/link/link_timings.h"
#include "bridge/link/recorder_client_factory.h"
#include "bridge/link/recorder_translation.h"
#include "bridge/link/send_watch.h"
#include "bridge/link/station_protocol.h"
#include "bridge/recorders/log_client.h"
#include "libs/tcplane/tcplane.h"
#include "platform/annotated_mutex.h"
#include "platform/event.h"
#include "platform/guid.h"

class CZELLink : public CLinkCallBack, public CLogClientCallback, public CStationSession {
 public:
  // transport: the program's station transport (StartIocpClient).
  explicit CZELLink(WsClientHandle transport, LinkTimings timings = {});
  virtual ~CZELLink();
  CZELLink(const CZELLink&) = delete;
  CZELLink& operator=(const CZELLink&) = delete;

  // Copies the record's station settings, creates the recorder client and starts the link
  // thread; false (and no thread) for an unknown recorder model.
  [[nodiscard]] bool Start(const tagZELClientData& record, uint32_t row);
  // The main window's stop request: the link logs out and its thread ends.
  void RequestStop();

  // Transport callbacks.
  void OnDisconnect(int connection) override;
  void OnReceive(int connection, const uint8_t* data, uint32_t count) override;
  void OnSendComplete(int connection, WsSendBuffer* buffer, int status) override;
  void OnNotify(int a, int b, int c) override;

  // Recorder client callbacks.
  void OnLog(const char* deviceAddress, CLogClient* client, int flag) override;
  void OnReport(int code, const char* deviceAddress, CLogClient* client, const char* json,
                const void* record) override;
  void OnTrustProblem(CLogClient* client, RecorderTrustProblem problem) override;

  // What the shared state asks of the session.
  bool IsRegistered() const override { return m_registered.load(); }
  uint32_t StationVersion() const override { return m_stationVersion.load(); }
  bool HasStationConnection() const override { return m_connection.load() != 0; }
  void SendStorageInfo() override;
  // Also before the registration: the station's own request.
  void SendStorageInfoNow();
  void RequestReconnect(std::string_view reason) override;
  void NoteChanged() override;
  void TraceLine(std::string_view text) override { m_trace.Line(text, platform::TraceLevel::kWarning); }

  // For the main window.
  uint32_t Row() const { return m_row.load(); }
  void SetRow(uint32_t row) { m_row.store(row); }
  std::string StatusNote() const { return m_state.StatusNote(); }
  const platform::GUID& LinkGuid() const { return m_guid; }

  // What the recorder's reports built up; tests feed and read it.
  CLinkState& State() { return m_state; }
  // The link's health record (made by Start; null before), shared with the status readers.
  std::shared_ptr<health::LinkHealth> Health() const { return m_health; }
  std::vector<zel::StationAddress> AlternateAddresses() const;

 private:
  enum class ReconnectOutcome { kConnected, kStopped };
  enum EventIndex { kStop, kDisconnectRequest, kConnectionLost, kRegister, kOutQueue, kStatusQueue, kDiskReport };

  // Link thread.
  void Run();
  void MainLoop();
  [[nodiscard]] ReconnectOutcome ReconnectLoop();
  void Register();
  void StopProcedure();
  void StartClientIfIdle();
  // Detaches the recorder client under the connection lock and destroys it after releasing
  // the lock: destruction joins the client's worker, which may wait for the lock to report.
  void TeardownClient() EXCLUDES(m_locks.connection);
  // Whether the recorder client's session ends with the station connection.
  bool ClientSessionFollowsStation() const REQUIRES(m_locks.connection);

  // Login and address choice.
  [[nodiscard]] int ConnectFirst();
  [[nodiscard]] int Reconnect();
  [[nodiscard]] bool OpenConnection(const std::string& host, uint16_t port);
  [[nodiscard]] bool OpenConnectionLocked(const std::string& host, uint16_t port) REQUIRES(m_locks.connection);
  // abort: for a connection given up as stalled, dropped without the orderly close.
  void CloseConnectionLocked(bool abort = false) REQUIRES(m_locks.connection);
  [[nodiscard]] int Login();
  [[nodiscard]] int Hello();
  void OnHelloReply(std::span<const uint8_t> message);
  // The login message: encrypted with the key, or plain without one; nothing when it cannot be
  // made (traced).
  [[nodiscard]] std::optional<std::vector<uint8_t>> BuildLoginMessage(std::span<const uint8_t> key);
  // Whether the station at the address tried may have the credentials, given the key it
  // offered (none: it did not answer the hello): kLoginOk, or kLoginKeyNotTrusted with the
  // trace line and the note given.
  [[nodiscard]] int CheckStationKey(const std::optional<trust::Fingerprint>& offered);
  // After a login in the encrypted form: the key it used is pinned when none was.
  void PinStationKey();
  // A login the pins forbid: the trace line (once per reason) and the row's note.
  void RefuseForTrust(std::string line, const char* noteKey);

  // Sending. Each takes the bytes; false when they did not go (and were released).
  [[nodiscard]] bool Send(std::span<const uint8_t> message, uint32_t releaseTag);
  [[nodiscard]] bool SendStatic(const uint8_t* message, uint32_t releaseTag);
  [[nodiscard]] bool SendOwned(uint8_t* buffer, uint32_t length, uint32_t releaseTag);
  // stopGraceMs: how long the completion is still awaited once the stop event is signalled.
  [[nodiscard]] bool SendAndWait(uint8_t* buffer, uint32_t length, uint32_t stopGraceMs = 0);
  [[nodiscard]] bool SendStatus();
  // A station that takes nothing while messages wait: the connection is closed and the link
  // thread reconnects.
  void LeaveStalledConnection();
  void LeaveStalledConnectionLocked() REQUIRES(m_locks.connection);
  // Any thread: the connection-lost event with the reason for the trace line.
  void ConnectionLost(std::string_view reason);
  std::string TakeLostReason();
  void TraceLoginFailure(int result);
  // After a translated report: what the recorder reported, as the health record shows it.
  void PublishReportHealth(int code);
#ifdef QB_TEST_HOOKS
  // A link named in $QB_TEST_STALL_LINK stops making progress here until it is destroyed, so
  // that tests see the watchdog notice a hung link thread.
  void StallIfAskedForTest();
#endif

  // Sending what the state queued (link thread).
  void ProcessOneStatusChange();
  void SendOneEventRecord();
  void ProcessOneCommand();
  void NoteSendResult(bool sent);

  const LinkTimings m_timings;
  const WsClientHandle m_transport;
  platform::GUID m_guid;
  mutable LinkLocks m_locks;
  CLinkState m_state;

  std::atomic<uint32_t> m_stationVersion{0};
  ChannelMasks m_lastSentAlarm;      // link thread
  ChannelMasks m_lastSentVideoLoss;  // link thread
  std::atomic<uint32_t> m_keepaliveInterval;
  uint16_t m_stationPort = kDefaultStationPort;
  uint16_t m_alternatePort GUARDED_BY(m_locks.data) = 0;
  std::atomic<bool> m_registered{false};
  std::atomic<bool> m_reconnectArmed{false};
  std::atomic<uint32_t> m_row{0};
  std::atomic<uint32_t> m_helloResult{1};
  std::atomic<int32_t> m_loginResult{-1};  // the received key's length until the login is sent
  std::atomic<uint32_t> m_waitTimeout{platform::kInfinite};

  std::vector<uint8_t> m_publicKey GUARDED_BY(m_locks.data);

  platform::Event m_stop{platform::Event::ResetMode::kManual};
  platform::Event m_disconnectRequest{platform::Event::ResetMode::kAuto};
  platform::Event m_connectionLost{platform::Event::ResetMode::kAuto};
  platform::Event m_diskReport{platform::Event::ResetMode::kAuto};
  platform::Event m_reply{platform::Event::ResetMode::kAuto};
  platform::Event m_sendCompleted{platform::Event::ResetMode::kAuto};

  std::atomic<int> m_connection{0};
  CSendWatch m_sendWatch;
  LinkTrace m_trace;
  // Why the connection was lost, for the link thread's trace line; the first reason given
  // since the thread last looked wins.
  platform::sync::Mutex m_lostReasonLock;
  std::string m_lostReason GUARDED_BY(m_lostReasonLock);
  // The last connection attempt (link thread): the station's "host:port" and why it failed
  // (0: it connected).
  std::string m_attemptStation;
  int m_connectError = 0;
  // Station addresses ("host:port") that offered their key in a hello (link thread): they never
  // get the plain login, however long their hello reply takes.
  std::set<std::string> m_keyOfferedBy;
  // Why the link itself gave up the last login, for the trace line; empty when it did not.
  std::string m_loginRefusal;
  // The keys pinned to station addresses (link thread; the store has its own lock).
  std::shared_ptr<trust::PinStore> m_pins;
  std::string m_attemptEndpoint;  // the last attempt's address as pins name it
  std::optional<trust::Fingerprint> m_keyToPin;  // offered by a station with no pin yet
  // The note shown before the pins refused a login, given back by the next login.
  std::optional<std::string> m_noteBeforeRefusal;
  // Connections this link closed itself: their late OnDisconnect must not start a reconnect.
  std::atomic<int> m_lastClosedConnection{0};
  // Connections whose OnDisconnect has not returned yet; destruction waits for none.
  platform::sync::Mutex m_liveLock;
  platform::sync::ConditionVariable m_liveChanged;
  int m_liveConnections GUARDED_BY(m_liveLock) = 0;

  std::thread m_thread;

  std::string m_stationHost;
  std::string m_stationUser;
  std::string m_stationPassword;
  std::string m_alternateHost GUARDED_BY(m_locks.data);
  std::vector<zel::StationAddress> m_alternates GUARDED_BY(m_locks.data);

  // Made by Start before the thread runs; shared with the registry of the program.
  std::shared_ptr<health::LinkHealth> m_health;
  // Set by Start before the thread runs.
  RecorderClientPtr m_client GUARDED_BY(m_locks.connection);
  std::unique_ptr<CRecorderTranslation> m_translation GUARDED_BY(m_locks.connection);
};
