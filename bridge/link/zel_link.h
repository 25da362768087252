#pragma once
// CZELLink: one running link — the station connection of one link record, its login, and the
// recorder client whose reports it turns into station messages.
//
// Threads: the main window creates, starts, stops and destroys the link (destruction on the
// window's deletion worker, never the window thread); the link thread (Run) does the connecting,
// logging in, registering and periodic sending; the transport's threads call OnReceive,
// OnSendComplete and OnDisconnect; the recorder client's threads call OnReport.
//
// Locks, all recursive; the connection lock may be held while taking the data or queue lock,
// never the reverse, and the data lock may be held while taking the queue lock, never the
// reverse:
// - m_connectionLock: m_connection and every call into the transport, m_client, the device
//   description (written by report handlers only); OnReport runs entirely under it.
// - m_dataLock: m_publicKey, m_alternates, m_alternateHost/Port, m_deviceInfoMessage,
//   m_storageInfo, m_commands, m_groups (disk lists, masks and totals), m_diskCount,
//   m_lastPeriodicDiskReport, m_note, the storage flags.
// - m_queueLock: m_statusChanges, m_eventRecords, m_status, the last-sent masks.
// Fields the link thread alone writes and the transport threads read are atomics.
//
// Owns its recorder client, its queues and its transport connection; the transport itself
// (one per program) is not owned.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/config/link_record.h"
#include "bridge/link/inbound_messages.h"
#include "bridge/link/station_protocol.h"
#include "bridge/link/station_records.h"
#include "bridge/link/storage_records.h"
#include "bridge/recorders/log_client.h"
#include "libs/tcplane/tcplane.h"
#include "platform/event.h"
#include "platform/guid.h"
#include "platform/time.h"

class CZELLink : public CLinkCallBack, public CLogClientCallback {
 public:
  static constexpr uint32_t kKeepaliveInterval = 1900;
  static constexpr uint32_t kKeepaliveIntervalV3 = 4900;
  static constexpr uint32_t kLoggedInWaitMs = 1000;
  static constexpr uint32_t kReconnectPauseMs = 5000;
  static constexpr uint32_t kHelloWaitMs = 10000;
  static constexpr uint32_t kLoginWaitMs = 30000;
  static constexpr uint32_t kBusyRetryMs = 100;
  static constexpr int32_t kDiskReportPeriod = 3600;
  static constexpr int32_t kNoPeriodicDiskReport = -3630;
  // Bounds of the queues while the link cannot send (a station that is down for long).
  static constexpr size_t kMaxStatusChanges = 1024;
  static constexpr size_t kMaxEventRecords = 256;
  static constexpr size_t kMaxCommands = 256;

  // transport: the program's station transport (StartIocpClient).
  explicit CZELLink(WsClientHandle transport);
  virtual ~CZELLink();
  CZELLink(const CZELLink&) = delete;
  CZELLink& operator=(const CZELLink&) = delete;

  // Copies the record's station settings, creates the recorder client and starts the link
  // thread; false (and no thread) for an unknown recorder model.
  bool Start(const tagZELClientData& record, uint32_t row);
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

  // For the main window.
  uint32_t Row() const { return m_row.load(); }
  void SetRow(uint32_t row) { m_row.store(row); }
  std::string StatusNote() const;
  bool IsRegistered() const { return m_registered.load(); }
  const platform::GUID& LinkGuid() const { return m_guid; }
  uint32_t StationVersion() const { return m_stationVersion.load(); }
  // Display bytes, read and written by the main window's thread only.
  bool m_displayConnected = false;
  uint8_t m_displayNeverConnected = 0xFF;

  // ---- Helpers for the recorder report handlers (called under the connection lock). ----

  // A kind-1 (alarm) change; changes within 2 s on the seconds tick are merged so that a short
  // alarm still reaches the station.
  void QueueAlarmChange(ChannelMasks masks, const platform::SYSTEMTIME& time, int32_t tick);
  // A kind-2 (video loss) change.
  void QueueVideoLossChange(ChannelMasks masks, const platform::SYSTEMTIME& time, int32_t tick);
  // A tamper event record for the channel (0-based), sent once registered.
  void QueueTamperEvent(uint32_t channelIndex, const platform::SYSTEMTIME& time);
  // A message that waits for its version gate; wakes the link thread.
  void QueueCommand(uint32_t type, std::vector<uint8_t> message);
  // Rebuilds the registration message from the device description.
  void RebuildDeviceInfo();
  // Wakes the link thread to register (it does so only while not registered).
  void RequestRegistration() { m_register.Set(); }
  // Builds the storage info from the storage groups and sends it.
  void BuildStorageInfo();
  // Queues a disk summary (and, when forced, the storage report) if the gates allow it.
  void BuildDiskReport(bool forced);
  // Queues a disk alarm for the disk at index (>= kMaxAddressedDisks: no particular disk),
  // once until the disk's alarm-sent mark is cleared.
  void RaiseDiskAlarm(size_t diskIndex, uint16_t kind, const platform::SYSTEMTIME& time);
  // Sets the status note and tells the main window.
  void SetStatusNote(std::string note);
  // Drops the station connection so that the thread reconnects (recorder lost, disk removed).
  void DropStationConnection();
  bool HasStationConnection() const;

  // State the report handlers share with the link; see the lock notes above.
  ZELDEVICE m_device;
  ChannelMasks m_currentVideoLoss;  // connection lock
  ChannelMasks m_currentAlarm;      // connection lock
  ZELSTORAGEGROUP m_groups[kMaxStorageGroups];
  uint8_t m_groupCount = 1;
  uint32_t m_diskCount = 0;
  bool m_storageInfoBuilt = false;
  bool m_storageAlarmRaised = false;
  ZELSTATUS m_status;
  mutable std::recursive_mutex m_connectionLock;
  mutable std::recursive_mutex m_dataLock;
  mutable std::recursive_mutex m_queueLock;
  CLogClient* m_client = nullptr;  // owned

  // Tests and the fuzz target look at these.
  size_t PendingStatusChanges() const;
  std::vector<tagZELEVENT> StatusChangesForTest() const;
  std::vector<zel::StationAddress> AlternateAddresses() const;

 private:
  enum class ReconnectOutcome { kConnected, kStopped };
  enum EventIndex { kStop, kDisconnectRequest, kConnectionLost, kRegister, kOutQueue, kStatusQueue, kDiskReport };

  // Link thread.
  void Run();
  void MainLoop();
  ReconnectOutcome ReconnectLoop();
  void Register();
  void StopProcedure();
  void StartClientIfIdle();
  // Detaches the recorder client under the connection lock and destroys it after releasing
  // the lock; the caller must not hold the connection lock.
  void TeardownClient();

  // Login and address choice.
  int ConnectFirst();
  int Reconnect();
  bool OpenConnection(const std::string& host, uint16_t port);
  void CloseConnectionLocked();
  int Login();
  int Hello();
  void OnHelloReply(std::span<const uint8_t> message);

  // Sending. Each takes the bytes; false when they did not go (and were released).
  bool Send(std::span<const uint8_t> message, uint32_t releaseTag);
  bool SendStatic(const uint8_t* message, uint32_t releaseTag);
  bool SendOwned(uint8_t* buffer, uint32_t length, uint32_t releaseTag);
  bool SendAndWait(uint8_t* buffer, uint32_t length);
  bool SendStatus();
  void SendStorageInfoAnswer();

  // Queues processed by the link thread.
  void AppendStatusChangeLocked(const tagZELEVENT& change);
  void ProcessOneStatusChange();
  void SendOneEventRecord();
  void ProcessOneCommand();
  void NoteSendResult(bool sent);

  // Report handling (report_dispatch.cpp).
  void DispatchReport(int code, const char* deviceAddress, CLogClient* client, const char* json,
                       const void* record);
  void HandleRecorderLost();

 public:
  // Raysharp-family reports (zel_link_raysharp.cpp), taking the reply text as the recorder sent
  // it; each takes the connection lock itself, so tests and fuzzing may call them directly.
  void HandleRaysharpDeviceInfo(std::string_view json);
  void HandleRaysharpChannelList(std::string_view json);
  void HandleRaysharpAlarms(std::string_view json);
  void HandleRaysharpDisks(std::string_view json);

 private:

  const WsClientHandle m_transport;
  platform::GUID m_guid;

  std::atomic<uint32_t> m_stationVersion{0};
  ChannelMasks m_lastSentAlarm;      // queue lock
  ChannelMasks m_lastSentVideoLoss;  // queue lock
  int32_t m_lastPeriodicDiskReport = kNoPeriodicDiskReport;
  std::atomic<uint32_t> m_keepaliveInterval{kKeepaliveInterval};
  uint16_t m_stationPort = kDefaultStationPort;
  uint16_t m_alternatePort = 0;
  std::atomic<bool> m_registered{false};
  std::atomic<bool> m_reconnectArmed{false};
  std::atomic<uint32_t> m_row{0};
  std::atomic<uint32_t> m_helloResult{1};
  std::atomic<int32_t> m_loginResult{-1};  // the received key's length until the login is sent
  std::atomic<uint32_t> m_waitTimeout{platform::kInfinite};

  std::vector<uint8_t> m_deviceInfoMessage;
  std::vector<uint8_t> m_storageInfo;
  std::vector<uint8_t> m_publicKey;

  platform::Event m_stop{platform::Event::ResetMode::kManual};
  platform::Event m_disconnectRequest{platform::Event::ResetMode::kAuto};
  platform::Event m_connectionLost{platform::Event::ResetMode::kAuto};
  platform::Event m_register{platform::Event::ResetMode::kAuto};
  platform::Event m_outQueue{platform::Event::ResetMode::kAuto};
  platform::Event m_statusQueue{platform::Event::ResetMode::kAuto};
  platform::Event m_diskReport{platform::Event::ResetMode::kAuto};
  platform::Event m_reply{platform::Event::ResetMode::kAuto};
  platform::Event m_sendCompleted{platform::Event::ResetMode::kAuto};

  std::atomic<int> m_connection{0};
  // Connections this link closed itself: their late OnDisconnect must not start a reconnect.
  std::atomic<int> m_lastClosedConnection{0};
  // Connections whose OnDisconnect has not returned yet; destruction waits for none.
  std::mutex m_liveLock;
  std::condition_variable m_liveChanged;
  int m_liveConnections = 0;  // m_liveLock

  std::thread m_thread;

  std::string m_stationHost;
  std::string m_stationUser;
  std::string m_stationPassword;
  std::string m_alternateHost;
  std::string m_note;
  std::vector<zel::StationAddress> m_alternates;

  std::deque<tagZELEVENT> m_statusChanges;
  std::deque<std::vector<uint8_t>> m_eventRecords;
  std::deque<ZELLINKCMD> m_commands;
};
