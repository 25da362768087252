#pragma once
// POSTs to one recorder over one libcurl easy handle that lives as long as the session, so a
// connection one request leaves open serves the next (a request may forbid that: its connection
// is closed when it ends). Transfers run on the process's TransferLoop. Reply bodies and headers
// are held in memory up to fixed caps; a larger reply counts as a failed transfer. The digest
// credentials are handed to libcurl for the one request that carries them and taken back when
// it ends.
//
// Threads: one thread at a time calls Post (the owning client's worker); Abandon may be called
// from any thread. Ownership: the session owns its easy handle and shares the loop.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/recorders/recorder_trust.h"

namespace recorders {

class RecorderTls;
class TransferLoop;

inline constexpr std::size_t kMaxReplyBodyBytes = 1024 * 1024;
inline constexpr std::size_t kMaxReplyHeaderBytes = 64 * 1024;

struct HttpPostRequest {
  std::string url;
  std::string body;                  // sent as it stands; empty sends Content-Length 0
  std::vector<std::string> headers;  // complete header lines without CR LF
  long timeoutMs = 15000;
  bool digestAuth = false;
  std::string user;      // digest credentials, only with digestAuth
  std::string password;
  bool forbidReuse = false;  // the connection is closed when the request ends
  // HTTPS under the recorder's TLS policy; null: plain HTTP only.
  RecorderTls* tls = nullptr;
  // When set and true, the transfer ends (failed) at the session's next Abandon, or at once.
  const std::atomic<bool>* abandon = nullptr;
};

struct HttpPostReply {
  bool completed = false;  // the transfer ended with a whole reply, whatever its status
  long status = 0;         // HTTP status of the final response
  std::string body;
  std::string headers;  // header block of the final response (after any digest challenge)
  std::string failure;  // why there is no whole reply ("Connection refused", "timed out", ...)
  // The handshake was refused (traced already by the policy).
  std::optional<RecorderTrustProblem> trustProblem;
};

class HttpSession {
 public:
  HttpSession();
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  [[nodiscard]] HttpPostReply Post(const HttpPostRequest& request);
  // Ends the transfer in progress when its request's abandon flag is set.
  void Abandon();

 private:
  std::shared_ptr<TransferLoop> m_loop;
  void* m_easy = nullptr;  // CURL*
};

}  // namespace recorders
