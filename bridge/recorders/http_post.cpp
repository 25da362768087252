#include "bridge/recorders/http_post.h"

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include "bridge/recorders/recorder_endpoint.h"
#include "bridge/recorders/recorder_tls.h"
#include "bridge/recorders/transfer_failure.h"
#include "bridge/recorders/transfer_loop.h"

namespace recorders {
namespace {

struct Collected {
  std::string body;
  std::string headers;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* collected = static_cast<Collected*>(user);
  size_t bytes = size * count;
  if (collected->body.size() + bytes > kMaxReplyBodyBytes) return 0;  // fails the transfer
  collected->body.append(data, bytes);
  return bytes;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* collected = static_cast<Collected*>(user);
  size_t bytes = size * count;
  // A new status line starts a new response (after a digest challenge): keep the final one.
  if (bytes >= 5 && std::string_view(data, 5) == "HTTP/") {
    collected->headers.clear();
    collected->body.clear();
  }
  if (collected->headers.size() + bytes > kMaxReplyHeaderBytes) return 0;
  collected->headers.append(data, bytes);
  return bytes;
}

struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// True when the URL's host is an IPv4 or IPv6 address rather than a name.
bool HostIsAddress(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return false;
  start += 3;
  std::string_view host;
  if (start < url.size() && url[start] == '[') {
    size_t end = url.find(']', start);
    if (end == std::string_view::npos) return false;
    host = url.substr(start + 1, end - start - 1);
  } else {
    host = url.substr(start, url.find_first_of(":/", start) - start);
  }
  return IsNumericHost(host);
}

}  // namespace

HttpSession::HttpSession() : m_loop(TransferLoop::Acquire()) {
  if (!m_loop) return;
  m_easy = curl_easy_init();
  m_loop->SessionOpened();
}

HttpSession::~HttpSession() {
  if (m_easy != nullptr) curl_easy_cleanup(static_cast<CURL*>(m_easy));
  if (m_loop) m_loop->SessionClosed();
}

void HttpSession::Abandon() {
  if (m_loop) m_loop->Abandon();
}

HttpPostReply HttpSession::Post(const HttpPostRequest& request) {
  HttpPostReply reply;
  if (m_easy == nullptr) return reply;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const std::string& line : request.headers) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) return reply;
    headers.release();
    headers.reset(grown);
  }

  Collected collected;
  CURL* h = static_cast<CURL*>(m_easy);
  // Every option is set afresh; what the handle keeps is its connections, through the loop.
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  if (!ApplyRecorderConnection(h, request.tls)) {
    reply.failure = "this libcurl cannot check a recorder's certificate";
    return reply;
  }
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, request.timeoutMs);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &collected);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &collected);
  if (request.digestAuth) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_DIGEST));
    curl_easy_setopt(h, CURLOPT_USERNAME, request.user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, request.password.c_str());
  }
  if (request.forbidReuse) curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  // An address needs no lookup that could go stale, and the loop's shared name cache is walked
  // whole at the end of every transfer that may prune it: a thousand recorders by address
  // keep their entries and skip the walk.
  if (HostIsAddress(request.url)) curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, -1L);

  if (request.tls != nullptr) request.tls->BeforeTransfer(h);
  CURLcode result = m_loop->Perform(h, request.abandon);
  if (request.digestAuth) {
    // libcurl's copy of the password goes with the request that needed it.
    curl_easy_setopt(h, CURLOPT_USERNAME, static_cast<char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_PASSWORD, static_cast<char*>(nullptr));
  }
  if (request.tls != nullptr) reply.trustProblem = request.tls->AfterTransfer(result == CURLE_OK);
  if (result != CURLE_OK) {
    reply.failure = reply.trustProblem ? request.tls->RefusalText() : TransferFailure(h, result);
    return reply;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.completed = true;
  reply.body = std::move(collected.body);
  reply.headers = std::move(collected.headers);
  return reply;
}

}  // namespace recorders
