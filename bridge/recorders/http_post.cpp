#include "bridge/recorders/http_post.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "bridge/recorders/transfer_failure.h"

namespace recorders {
namespace {

struct Collected {
  std::string body;
  std::string headers;
  const std::atomic<bool>* abandon = nullptr;
};

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* collected = static_cast<Collected*>(user);
  return collected->abandon && collected->abandon->load() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

HttpPostReply HttpPost(const HttpPostRequest& request) {
  GlobalInitOnce();
  HttpPostReply reply;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return reply;

  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const std::string& line : request.headers) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) return reply;
    headers.release();
    headers.reset(grown);
  }

  Collected collected;
  collected.abandon = request.abandon;
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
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
  if (request.abandon) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &collected);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  if (request.digestAuth) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_DIGEST));
    curl_easy_setopt(h, CURLOPT_USERNAME, request.user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, request.password.c_str());
  }
  if (request.forbidReuse) curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);

  CURLcode result = curl_easy_perform(h);
  if (result != CURLE_OK) {
    reply.failure = TransferFailure(h, result);
    return reply;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.completed = true;
  reply.body = std::move(collected.body);
  reply.headers = std::move(collected.headers);
  return reply;
}

}  // namespace recorders
