#include "bridge/recorders/web_client.h"

#include <curl/curl.h>

#include <string>

#include "bridge/recorders/recorder_tls.h"
#include "bridge/recorders/transfer_failure.h"
#include "bridge/recorders/transfer_loop.h"
#include "platform/secret_wipe.h"
#include "platform/trace.h"

namespace {

struct Transfer {
  std::string body;
  size_t maxBodyBytes = 0;
  bool tooLarge = false;
  std::string challenges;  // the final answer's WWW-Authenticate values, in lower case
};

constexpr std::string_view kChallengeHeader = "www-authenticate:";
constexpr size_t kMaxChallengeBytes = 4096;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the scheme is one of the challenges' (a word at the start or after a blank or comma).
bool OffersScheme(std::string_view challenges, std::string_view scheme) {
  for (size_t at = challenges.find(scheme); at != std::string_view::npos; at = challenges.find(scheme, at + 1)) {
    const bool starts = at == 0 || challenges[at - 1] == ' ' || challenges[at - 1] == ',' || challenges[at - 1] == '\n';
    const size_t end = at + scheme.size();
    const bool ends = end == challenges.size() || challenges[end] == ' ' || challenges[end] == ',' || challenges[end] == '\r';
    if (starts && ends) return true;
  }
  return false;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  if (transfer->body.size() + bytes > transfer->maxBodyBytes) {
    transfer->tooLarge = true;
    return 0;  // ends the transfer
  }
  transfer->body.append(data, bytes);
  return bytes;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  std::string_view line(data, bytes);
  // A new status line starts a new answer (after a challenge): only the last one's body counts.
  if (line.starts_with("HTTP/")) {
    transfer->body.clear();
    transfer->challenges.clear();
    return bytes;
  }
  if (line.size() > kChallengeHeader.size() && transfer->challenges.size() + line.size() <= kMaxChallengeBytes) {
    std::string lower;
    for (char c : line) lower += Lower(c);
    if (lower.starts_with(kChallengeHeader)) transfer->challenges += lower.substr(kChallengeHeader.size()) + "\n";
  }
  return bytes;
}

}  // namespace

CWebClientV2::CWebClientV2(WebLimits limits, const std::atomic<bool>* abandon)
    : m_limits(limits), m_abandon(abandon), m_loop(recorders::TransferLoop::Acquire()) {}

CWebClientV2::~CWebClientV2() {
  if (m_easy) {
    curl_easy_cleanup(static_cast<CURL*>(m_easy));
    m_loop->SessionClosed();
  }
  curl_slist_free_all(static_cast<curl_slist*>(m_jsonHeaders));
  platform::WipeText(m_password);
}

bool CWebClientV2::Open(const std::string& address, uint16_t port, const std::string& user,
                        const std::string& password, const RecorderTrust& trust,
                        const std::string& traceName) {
  m_open = false;
  std::optional<recorders::RecorderEndpoint> endpoint = recorders::ParseRecorderAddress(address, port);
  if (!endpoint || !m_loop) return false;
  if (!m_easy) {
    // The loop has initialised libcurl.
    m_easy = curl_easy_init();
    if (!m_easy) return false;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // Not sent: libcurl would otherwise add "Expect: 100-continue" to larger bodies.
    curl_slist* withExpect = headers ? curl_slist_append(headers, "Expect:") : nullptr;
    if (!withExpect) {
      curl_slist_free_all(headers);
      curl_easy_cleanup(static_cast<CURL*>(m_easy));
      m_easy = nullptr;
      return false;
    }
    m_jsonHeaders = withExpect;
    // Its connection counts towards the shared cache, so that it stays open between requests.
    m_loop->SessionOpened();
  }
  m_host = endpoint->host;
  m_port = port;
  m_user = user;
  m_password = password;
  m_origin = endpoint->Origin();
  m_trust = trust;
  m_traceName = traceName;
  // One policy object for the client's life, so that a refusal is traced once, not per retry.
  if (endpoint->tls && !m_tls) {
    m_tls = std::make_unique<recorders::RecorderTls>(m_trust, m_host, m_port, m_traceName);
  }
  if (!endpoint->tls) m_tls.reset();
  if (!ApplyLastingOptions()) return false;
  m_open = true;
  return true;
}

void CWebClientV2::Close() {
  m_open = false;
  if (m_easy) curl_easy_setopt(static_cast<CURL*>(m_easy), CURLOPT_PASSWORD, static_cast<char*>(nullptr));
  platform::WipeText(m_password);
}

bool CWebClientV2::ApplyLastingOptions() {
  CURL* h = static_cast<CURL*>(m_easy);
  if (!recorders::ApplyRecorderConnection(h, m_tls.get())) return false;
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // direct, whatever the environment says
  curl_easy_setopt(h, CURLOPT_USERAGENT, "WebClientV2");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, m_limits.connectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, m_limits.totalTimeoutMs);
  // Basic sends the password as it stands: only inside TLS, or to an address allowed it.
  const bool basic = m_tls != nullptr || m_trust.basicOverHttpAllowed;
  curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_DIGEST | (basic ? CURLAUTH_BASIC : 0)));
  curl_easy_setopt(h, CURLOPT_USERNAME, m_user.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, m_password.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  // An address needs no lookup that could go stale, and the loop's shared name cache is walked
  // whole at the end of every transfer that may prune it.
  if (recorders::IsNumericHost(m_host)) curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, -1L);
  return true;
}

void CWebClientV2::Abandon() {
  if (m_loop) m_loop->Abandon();
}

void CWebClientV2::RestartAuthentication() {
  if (!m_easy) return;
  // A reset drops the digest state and every option; the connection cache stays.
  curl_easy_reset(static_cast<CURL*>(m_easy));
  if (!ApplyLastingOptions()) m_open = false;
}

WebReply CWebClientV2::Get(std::string_view path) { return Perform("GET", path, {}, false); }
WebReply CWebClientV2::Post(std::string_view path, std::string_view json, bool abandonable) {
  return Perform("POST", path, json, true, abandonable);
}
WebReply CWebClientV2::Put(std::string_view path, std::string_view json) {
  return Perform("PUT", path, json, true);
}
WebReply CWebClientV2::Delete(std::string_view path) { return Perform("DELETE", path, {}, false); }

// One request while it runs: what is sent (a started request's own copy, since libcurl reads
// it during the transfer) and what came back.
struct CWebClientV2::Exchange {
  std::string sent;
  Transfer received;
};

WebReply CWebClientV2::Perform(const char* verb, std::string_view path, std::string_view body,
                               bool hasBody, bool abandonable) {
  Exchange exchange;
  if (!Prepare(exchange, verb, path, body, hasBody)) return NoSession();
  const CURLcode result = m_loop->Perform(static_cast<CURL*>(m_easy), abandonable ? m_abandon : nullptr);
  return Conclude(exchange, result);
}

void CWebClientV2::PutStarted(std::string_view path, std::string_view json, std::function<void(WebReply)> done) {
  auto exchange = std::make_shared<Exchange>();
  exchange->sent = json;
  if (!Prepare(*exchange, "PUT", path, exchange->sent, true)) {
    done(NoSession());
    return;
  }
  m_loop->Start(static_cast<CURL*>(m_easy), m_abandon,
                [this, exchange, done = std::move(done)](CURLcode result) { done(Conclude(*exchange, result)); });
}

WebReply CWebClientV2::NoSession() {
  WebReply reply;
  reply.failure = "no session";
  return reply;
}

bool CWebClientV2::Prepare(Exchange& exchange, const char* verb, std::string_view path, std::string_view body,
                           bool hasBody) {
  if (!m_open || !m_easy || path.empty() || path.front() != '/') return false;
  CURL* h = static_cast<CURL*>(m_easy);
  std::string url = m_origin;
  url.append(path);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());

  std::string verbText = verb;
  if (hasBody) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // An empty body still needs a pointer: a null one would make libcurl read standard input.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(m_jsonHeaders));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  }
  // POST and GET are what the two settings above make; the other verbs replace the word.
  bool custom = verbText != "GET" && verbText != "POST";
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, custom ? verb : nullptr);

  exchange.received.maxBodyBytes = m_limits.maxBodyBytes;
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange.received);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange.received);
  if (m_tls) m_tls->BeforeTransfer(h);
  return true;
}

WebReply CWebClientV2::Conclude(Exchange& exchange, int code) {
  const auto result = static_cast<CURLcode>(code);
  CURL* h = static_cast<CURL*>(m_easy);
  Transfer& transfer = exchange.received;
  WebReply reply;
  // The handle outlives the exchange: leave no pointer into it behind.
  curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(h, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
  if (m_tls) reply.trustProblem = m_tls->AfterTransfer(result == CURLE_OK && !transfer.tooLarge);
  if (transfer.tooLarge) {
    reply.failure = "answer larger than " + std::to_string(m_limits.maxBodyBytes) + " bytes";
    return reply;
  }
  if (result != CURLE_OK) {
    reply.failure = reply.trustProblem ? m_tls->RefusalText() : recorders::TransferFailure(h, result);
    return reply;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.answered = true;
  reply.body = std::move(transfer.body);
  NotePasswordInClear(reply, transfer.challenges);
  return reply;
}

void CWebClientV2::NotePasswordInClear(WebReply& reply, const std::string& challenges) {
  constexpr long kUnauthorized = 401;
  if (m_tls || m_trust.basicOverHttpAllowed) return;
  if (reply.status != kUnauthorized || !OffersScheme(challenges, "basic") || OffersScheme(challenges, "digest")) {
    m_lastRefusal.clear();
    return;
  }
  reply.trustProblem = RecorderTrustProblem::kPasswordInClear;
  static constexpr char kWhy[] = "the recorder asks for the password in clear; use https:// or allow Basic for it";
  reply.failure = kWhy;
  if (m_lastRefusal == kWhy) return;
  m_lastRefusal = kWhy;
  platform::TraceF(platform::TraceLevel::kWarning, "[ZELBridge] %s: %s\n", m_traceName.c_str(), kWhy);
}
