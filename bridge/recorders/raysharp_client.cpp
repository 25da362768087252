#include "bridge/recorders/raysharp_client.h"

#include <json/writer.h>

#include <chrono>
#include <cstdio>
#include <utility>

#include "bridge/health/process_metrics.h"
#include "bridge/recorders/json_text.h"
#include "bridge/recorders/recorder_tls.h"
#include "bridge/recorders/retry_pause.h"
#include "platform/secret_wipe.h"
#include "platform/time.h"
#include "platform/trace.h"

namespace {

// Why a reply was not the recorder's success: no whole reply, an HTTP error or its result word.
std::string ReplyProblem(const recorders::HttpPostReply& reply) {
  if (!reply.completed) return reply.failure;
  if (reply.status >= 400) return "HTTP " + std::to_string(reply.status);
  Json::Value parsed;
  if (!recorders::ParseJson(reply.body, parsed)) return "an answer that is not JSON";
  return "result \"" + std::string(recorders::ResultText(parsed)) + "\"";
}

constexpr long kHttpUnauthorized = 401;
constexpr long kHttpForbidden = 403;

constexpr const char* kJsonHeader = "Content-Type: application/json";
constexpr const char* kAcceptJson = "Accept: application/json";
constexpr const char* kKeepAlive = "Connection: keep-alive";

constexpr const char* kLoginBody = R"({"data":{"oem_type":313}})";
constexpr const char* kLogoutBody = R"({"version":"1.0", "data":{"oem_type":313}})";
constexpr const char* kHeartbeatBody =
    R"({"version":"1.0","data":{"keep_alive": true},"actionType":"create"})";

std::string ContentLength(size_t bytes) { return "Content-Length: " + std::to_string(bytes); }

std::string EventCheckBody(int32_t readerId) {
  if (readerId == 0) return {};
  char body[256];
  std::snprintf(body, sizeof(body),
                R"({"version":"1.0","data":{"ext_data":{"subscribe_type":[{"event":["all"]}]},)"
                R"("reader_id":%d,"sequence":%d}})",
                readerId, 0);
  return body;
}

// Drops the "time" members, which change with every snapshot even when nothing else does.
void StripTimes(Json::Value& value) {
  if (value.isObject()) {
    value.removeMember("time");
    for (const std::string& name : value.getMemberNames()) StripTimes(value[name]);
  } else if (value.isArray()) {
    for (Json::Value& element : value) StripTimes(element);
  }
}

// What an alarm list says, without its time stamps, to tell a new state from a repeated one.
std::string AlarmSnapshot(const Json::Value& alarmList) {
  Json::Value copy = alarmList;
  StripTimes(copy);
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, copy);
}

// Signed distance on the wrapping tick count.
bool Reached(uint32_t now, uint32_t since, uint32_t periodMs) { return now - since >= periodMs; }

}  // namespace

struct CRaysharpClient::Action {
  int action;
};

CRaysharpClient::CRaysharpClient(std::string deviceAddress, const platform::GUID& linkGuid,
                                 uint16_t devicePort, std::string deviceUser,
                                 std::string devicePassword, RaysharpTimings timings,
                                 TickSource ticks)
    : CLogClient(linkGuid, std::move(deviceAddress), devicePort, std::move(deviceUser),
                 std::move(devicePassword), kClientTypeRaysharp),
      m_timings(timings),
      m_ticks(std::move(ticks)),
      m_endpoint(recorders::ParseRecorderAddress(m_deviceAddress, m_devicePort)) {
  if (!m_commandWorker.Create("Raysharp_CmdAction", this, &CRaysharpClient::OnWorker,
                              static_cast<int32_t>(m_timings.idleTickMs)))
    platform::TraceF(platform::TraceLevel::kError, "[ZELBridge] %s: cannot start its worker thread\n",
                     TraceName("Raysharp").c_str());
}

CRaysharpClient::~CRaysharpClient() {
  m_destroying = true;
  m_started = false;
  m_loggedIn = false;
  m_infoRead = false;
  m_callback = nullptr;
  m_http.Abandon();
  for (void* item : m_commandWorker.Stop()) delete static_cast<Action*>(item);
}

uint32_t CRaysharpClient::LoginRetryPauseMs(int failures, const RaysharpTimings& timings, bool loginRefused) {
  return recorders::RetryPauseMs(failures, timings.firstLoginRetryMs,
                                 loginRefused ? timings.longestRefusedLoginRetryMs : timings.longestLoginRetryMs);
}

bool CRaysharpClient::Start() {
  m_started = true;
  // Only a worker that never started or is being stopped refuses, and then nothing runs.
  (void)Queue(kActionLogin);
  return false;
}

void CRaysharpClient::Stop() {
  m_started = false;
  Health().RecorderOff();
  Disconnect();
}

bool CRaysharpClient::Restart() {
  Stop();
  Start();
  return true;
}

bool CRaysharpClient::Refresh() {
  if (!m_started || !m_loggedIn) return false;
  Report(kReportSessionStarting, nullptr);
  return Queue(kActionReadInfo);
}

void CRaysharpClient::Disconnect() {
  if (m_loggedIn) (void)Queue(kActionLogout);  // a stopped worker has no session left
}

bool CRaysharpClient::QueryStorage() {
  if (!m_started || !m_loggedIn || !m_infoRead) return false;
  return Queue(kActionQueryStorage);
}

bool CRaysharpClient::PollEvents() {
  if (!m_started || !m_loggedIn || !m_infoRead) return false;
  return Queue(kActionPollEvents);
}

bool CRaysharpClient::HasLoginRange() { return m_loginRangeAnswered; }
bool CRaysharpClient::IsRunning() { return m_started; }
void CRaysharpClient::SetCallback(CLogClientCallback* callback) { m_callback = callback; }

bool CRaysharpClient::Queue(int action) {
  auto* item = new Action{action};
  if (m_commandWorker.Post(item)) return true;
  delete item;
  return false;
}

void CRaysharpClient::OnWorker(int reason, void* context, void* item) {
  auto* self = static_cast<CRaysharpClient*>(context);
  // The command worker calls in here only.
  self->m_workerRole.Assume();
  if (reason == CWorkerThread::kReasonIdle) {
    self->OnIdle();
    return;
  }
  auto* action = static_cast<Action*>(item);
  int code = action->action;
  delete action;
  self->RunAction(code);
}

void CRaysharpClient::RunAction(int action) {
  switch (action) {
    case kActionLogin: ActionLogin(); break;
    case kActionReadInfo: ActionReadInfo(); break;
    case kActionLogout: ActionLogout(); break;
    case kActionPollEvents: ActionPollEvents(); break;
    case kActionQueryStorage: ActionQueryStorage(); break;
    default: break;
  }
}

void CRaysharpClient::OnIdle() {
  if (m_loginRetryPending && m_started &&
      static_cast<int32_t>(Now() - m_loginRetryAt) >= 0) {
    m_loginRetryPending = false;
    (void)Queue(kActionLogin);  // runs on the worker, which is running
  }
  if (m_eventCheckDeferred &&
      Reached(platform::GetTickCount(), m_lastEventCheckStart, m_timings.eventCheckPaceMs)) {
    m_eventCheckDeferred = false;
    // Queued as the held check would have queued it: a logout that ran meanwhile is noticed
    // by the check's heartbeat, which then logs in again.
    if (m_started) (void)Queue(kActionPollEvents);
  }
}

uint32_t CRaysharpClient::Now() const { return m_ticks ? m_ticks() : platform::GetTickCount(); }

recorders::HttpPostReply CRaysharpClient::Post(std::string_view path, std::string body,
                                               std::vector<std::string> headers, long timeoutMs,
                                               bool forbidReuse, bool digest) {
  m_trustRefused = false;
  if (!m_endpoint) {
    recorders::HttpPostReply unusable;
    unusable.failure = "not a usable address";
    return unusable;
  }
  if (m_endpoint->tls && !m_tls) {
    m_tls = std::make_unique<recorders::RecorderTls>(m_trust, m_endpoint->host, m_endpoint->port,
                                                     TraceName("Raysharp"));
  }
  recorders::HttpPostRequest request;
  request.url = m_endpoint->Origin();
  request.url.append(path);
  request.body = std::move(body);
  request.headers = std::move(headers);
  request.timeoutMs = timeoutMs;
  request.forbidReuse = forbidReuse;
  request.abandon = &m_destroying;
  request.tls = m_tls.get();
  if (digest) {
    request.digestAuth = true;
    request.user = m_deviceUser;
    request.password = m_devicePassword;
  }
  const auto sent = std::chrono::steady_clock::now();
  recorders::HttpPostReply reply = m_http.Post(request);
  const auto received = std::chrono::steady_clock::now();
  platform::WipeText(request.password);
  if (reply.trustProblem) {
    m_trustRefused = true;
    if (CLogClientCallback* callback = m_callback) callback->OnTrustProblem(this, *reply.trustProblem);
  }
  m_replyReceivedAtNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(received.time_since_epoch()).count();
  // The event check is held by the recorder until something happens: its length is no latency.
  if (path != "/API/Event/Check")
    health::ProcessMetrics::Get().RecorderRequest(health::RecorderFamily::kRaysharp,
                                                  std::chrono::duration<double>(received - sent).count());
  return reply;
}

void CRaysharpClient::AddSessionHeaders(std::vector<std::string>& headers) const {
  if (!m_csrfHeader.empty()) headers.push_back(m_csrfHeader);
  if (!m_cookieHeader.empty()) headers.push_back(m_cookieHeader);
}

void CRaysharpClient::Report(int code, const char* body) {
  CLogClientCallback* callback = m_callback;
  if (callback) callback->OnReport(code, m_deviceAddress.c_str(), this, body, nullptr);
}

void CRaysharpClient::ActionLogin() {
  if (!m_started) return;
  m_loginRetryPending = false;
  Health().RecorderConnecting();

  recorders::HttpPostReply range = Post("/API/Login/Range", {}, {kJsonHeader}, m_timings.requestTimeoutMs);
  if (range.completed) m_loginRangeAnswered = true;
  // A recorder whose certificate was refused is not even asked for the login's challenge.
  if (m_trustRefused) return SessionFailed("login", range.failure);

  recorders::HttpPostReply login =
      Post("/API/Web/Login", kLoginBody, {kAcceptJson, kKeepAlive}, m_timings.loginTimeoutMs,
           /*forbidReuse=*/true, /*digest=*/true);
  if (!login.completed) return SessionFailed("login", login.failure);

  const std::string& headers = login.headers;
  size_t csrf = headers.find("X-csrftoken");
  if (csrf == std::string::npos || csrf == 0) {
    // Logging in again soon with refused credentials would lock the recorder's account.
    bool refused = login.status == kHttpUnauthorized || login.status == kHttpForbidden;
    return SessionFailed("login", login.status >= 400 ? "HTTP " + std::to_string(login.status)
                                                      : "no session token in the answer",
                         refused);
  }
  m_csrfHeader = headers.substr(csrf, headers.find("\r\n", csrf) - csrf);
  // The cookie ends at its first attribute or at the end of its header line: never carry a
  // line break into a request header.
  size_t session = headers.find("session=");
  if (session == std::string::npos) {
    m_cookieHeader.clear();  // some firmware sends the token alone; go on without a cookie
  } else {
    m_cookieHeader = "Cookie: " + headers.substr(session, headers.find_first_of(";\r\n", session) -
                                                              session);
  }

  m_lastHeartbeat = Now();
  m_loggedIn = true;
  Refresh();
}

void CRaysharpClient::SessionFailed(const char* what, const std::string& why, bool loginRefused) {
  Disconnect();
  ++m_failedSessions;
  uint32_t pause = LoginRetryPauseMs(m_failedSessions, m_timings, loginRefused);
  // Logging in again at once, a hundred times a second, would lock the recorder's account and
  // flood its log, whether the login itself or what follows it fails.
  m_loginRetryAt = Now() + pause;
  m_loginRetryPending = true;
  Health().RecorderFailed(std::string(what) + " failed (" + why + ")", std::chrono::milliseconds(pause));
  if (std::exchange(m_trustRefused, false)) return;
  platform::TraceF(platform::TraceLevel::kWarning, "[ZELBridge] %s: %s failed (%s), next login in %u s\n",
                   TraceName("Raysharp").c_str(), what, why.c_str(), (pause + 999) / 1000);
}

void CRaysharpClient::ActionReadInfo() {
  if (!m_started) return;
  std::vector<std::string> headers{kJsonHeader};
  AddSessionHeaders(headers);

  recorders::HttpPostReply device =
      Post("/API/Login/DeviceInfo/Get", {}, headers, m_timings.requestTimeoutMs);
  bool deviceRead = device.completed && recorders::RaysharpReplySucceeded(device.body);
  if (deviceRead) Report(kReportDeviceInfo, device.body.c_str());

  recorders::HttpPostReply channels =
      Post("/API/Login/ChannelInfo/Get", {}, headers, m_timings.requestTimeoutMs);
  bool channelsRead = channels.completed && recorders::RaysharpReplySucceeded(channels.body);
  if (channelsRead) Report(kReportChannelList, channels.body.c_str());

  if (!deviceRead || !channelsRead) {
    SessionFailed("reading the device", ReplyProblem(deviceRead ? channels : device));
    return;
  }
  m_readerId = 0;
  m_lastAlarmSnapshot.clear();
  m_infoRead = true;
  Health().RecorderUp();
  PollEvents();
  QueryStorage();
}

void CRaysharpClient::ActionLogout() {
  std::vector<std::string> headers{kAcceptJson, kKeepAlive};
  AddSessionHeaders(headers);
  recorders::HttpPostReply reply = Post("/API/Web/Logout", kLogoutBody, headers,
                                        m_timings.loginTimeoutMs, /*forbidReuse=*/true);
  if (reply.completed) Report(kReportLoggedOut, reply.body.c_str());
  m_loggedIn = false;
  m_infoRead = false;
}

bool CRaysharpClient::Heartbeat(std::string& problem) {
  if (!m_started || !m_loggedIn || !m_infoRead) return false;
  uint32_t now = Now();
  if (Reached(now, m_lastHeartbeat, m_timings.heartbeatMs)) {
    std::vector<std::string> headers{kJsonHeader};
    AddSessionHeaders(headers);
    std::string body = kHeartbeatBody;
    headers.push_back(ContentLength(body.size()));
    recorders::HttpPostReply reply = Post("/API/Login/Heartbeat", std::move(body),
                                          std::move(headers), m_timings.requestTimeoutMs);
    if (!reply.completed) {
      problem = reply.failure;
      Report(kReportRecorderLost, "");
      return false;
    }
    Json::Value parsed;
    bool parsedOk = recorders::ParseJson(reply.body, parsed);
    std::string_view result = parsedOk ? recorders::ResultText(parsed) : std::string_view{};
    // A dead session comes back as an HTTP error as often as a "failed" result.
    if ((!result.empty() && result != "success") || reply.status >= 400) {
      problem = ReplyProblem(reply);
      Report(kReportRecorderLost, reply.body.c_str());
      return false;
    }
    m_lastHeartbeat = now;
    // Logged in, read, checked and beaten: a full healthy cycle.
    m_failedSessions = 0;
  }
  if (Reached(now, m_lastStorageQuery, m_timings.storageQueryMs)) {
    m_lastStorageQuery = now;
    QueryStorage();
  }
  return true;
}

void CRaysharpClient::ActionPollEvents() {
  if (!m_started) return;
  if (!m_loggedIn || !m_infoRead) {
    // Logged out by the link (its station connection dropped): no fault, log in again now.
    Restart();
    return;
  }
  std::string problem;
  if (!Heartbeat(problem)) {
    SessionFailed("the heartbeat", problem);
    return;
  }

  std::string body = EventCheckBody(m_readerId);
  std::vector<std::string> headers{kAcceptJson};
  AddSessionHeaders(headers);
  headers.push_back(ContentLength(body.size()));
  m_lastEventCheckStart = platform::GetTickCount();
  recorders::HttpPostReply reply = Post("/API/Event/Check", std::move(body), std::move(headers),
                                        m_timings.requestTimeoutMs, /*forbidReuse=*/true);

  Json::Value parsed;
  bool news = false;
  if (reply.completed && recorders::ParseJson(reply.body, parsed) &&
      recorders::ResultText(parsed) == "success") {
    const Json::Value& data = parsed["data"];
    if (data.isObject() && data.isMember("reader_id")) {
      const Json::Value& readerId = data["reader_id"];
      if (readerId.isInt()) m_readerId = readerId.asInt();
      if (data.isMember("alarm_list")) {
        Report(kReportAlarms, reply.body.c_str());
        std::string snapshot = AlarmSnapshot(data["alarm_list"]);
        news = snapshot != m_lastAlarmSnapshot;
        m_lastAlarmSnapshot = std::move(snapshot);
      }
    }
  }

  // Firmware that answers at once instead of holding the check would be polled without pause:
  // a check that came back at once with nothing new waits for the rest of the second. One that
  // brought a change is followed at once, so a burst of alarms is not held back.
  if (news ||
      Reached(platform::GetTickCount(), m_lastEventCheckStart, m_timings.eventCheckPaceMs)) {
    PollEvents();
  } else {
    m_eventCheckDeferred = true;
  }
}

void CRaysharpClient::ActionQueryStorage() {
  if (!m_started) return;
  std::vector<std::string> headers{kJsonHeader};
  AddSessionHeaders(headers);
  recorders::HttpPostReply reply =
      Post("/API/StorageConfig/Disk/Get", {}, std::move(headers), m_timings.requestTimeoutMs);
  if (reply.completed && recorders::RaysharpReplySucceeded(reply.body))
    Report(kReportStorage, reply.body.c_str());
}
