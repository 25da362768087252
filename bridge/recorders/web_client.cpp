#include "bridge/recorders/web_client.h"

#include <curl/curl.h>

#include <mutex>
#include <string>

#include "bridge/recorders/transfer_failure.h"

namespace {

struct Transfer {
  std::string body;
  size_t maxBodyBytes = 0;
  bool tooLarge = false;
  const std::atomic<bool>* abandon = nullptr;
};

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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
  size_t bytes = size * count;
  // A new status line starts a new answer (after a challenge): only the last one's body counts.
  if (bytes >= 5 && std::string_view(data, 5) == "HTTP/") static_cast<Transfer*>(user)->body.clear();
  return bytes;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const std::atomic<bool>* abandon = static_cast<Transfer*>(user)->abandon;
  return abandon && abandon->load() ? 1 : 0;
}

// Host names, IPv4 and IPv6 addresses; nothing that could carry a path, credentials or a port.
bool PlainHost(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_' || c == ':';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

CWebClientV2::CWebClientV2(WebLimits limits, const std::atomic<bool>* abandon)
    : m_limits(limits), m_abandon(abandon) {}

CWebClientV2::~CWebClientV2() {
  if (m_easy) curl_easy_cleanup(static_cast<CURL*>(m_easy));
  curl_slist_free_all(static_cast<curl_slist*>(m_jsonHeaders));
}

bool CWebClientV2::Open(const std::string& host, uint16_t port, const std::string& user,
                        const std::string& password) {
  m_open = false;
  if (!PlainHost(host)) return false;
  GlobalInitOnce();
  if (!m_easy) {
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
  }
  m_host = host;
  m_port = port;
  m_user = user;
  m_password = password;
  bool ipv6 = host.find(':') != std::string::npos;
  m_origin = "http://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  ApplyLastingOptions();
  m_open = true;
  return true;
}

void CWebClientV2::Close() { m_open = false; }

void CWebClientV2::ApplyLastingOptions() {
  CURL* h = static_cast<CURL*>(m_easy);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // direct, whatever the environment says
  curl_easy_setopt(h, CURLOPT_USERAGENT, "WebClientV2");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, m_limits.connectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, m_limits.totalTimeoutMs);
  curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
  curl_easy_setopt(h, CURLOPT_USERNAME, m_user.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, m_password.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, m_abandon ? 0L : 1L);
}

void CWebClientV2::RestartAuthentication() {
  if (!m_easy) return;
  // A reset drops the digest state and every option; the connection cache stays.
  curl_easy_reset(static_cast<CURL*>(m_easy));
  ApplyLastingOptions();
}

WebReply CWebClientV2::Get(std::string_view path) { return Perform("GET", path, {}, false); }
WebReply CWebClientV2::Post(std::string_view path, std::string_view json) {
  return Perform("POST", path, json, true);
}
WebReply CWebClientV2::Put(std::string_view path, std::string_view json) {
  return Perform("PUT", path, json, true);
}
WebReply CWebClientV2::Delete(std::string_view path) { return Perform("DELETE", path, {}, false); }

WebReply CWebClientV2::Perform(const char* verb, std::string_view path, std::string_view body,
                               bool hasBody) {
  WebReply reply;
  if (!m_open || !m_easy || path.empty() || path.front() != '/') {
    reply.failure = "no session";
    return reply;
  }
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

  Transfer transfer;
  transfer.maxBodyBytes = m_limits.maxBodyBytes;
  transfer.abandon = m_abandon;
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);

  CURLcode result = curl_easy_perform(h);
  // The handle outlives this call: leave no pointer into this frame behind.
  curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(h, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, static_cast<void*>(nullptr));
  if (transfer.tooLarge) {
    reply.failure = "answer larger than " + std::to_string(m_limits.maxBodyBytes) + " bytes";
    return reply;
  }
  if (result != CURLE_OK) {
    reply.failure = recorders::TransferFailure(h, result);
    return reply;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.answered = true;
  reply.body = std::move(transfer.body);
  return reply;
}
