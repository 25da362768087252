#pragma once
// One HTTP POST to a recorder over libcurl's easy interface. Each call owns its easy handle and
// header list for the length of the call and releases both on every path, so no connection
// outlives a request. Reply bodies and headers are held in memory up to fixed caps; a larger
// reply counts as a failed transfer.
//
// Threads: callable from any thread; calls share nothing but libcurl's global set-up.

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

namespace recorders {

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
  bool forbidReuse = false;
  // When set and true, a transfer in progress is abandoned within about a second.
  const std::atomic<bool>* abandon = nullptr;
};

struct HttpPostReply {
  bool completed = false;  // the transfer ended with a whole reply, whatever its status
  long status = 0;         // HTTP status of the final response
  std::string body;
  std::string headers;  // header block of the final response (after any digest challenge)
  std::string failure;  // why there is no whole reply ("Connection refused", "timed out", ...)
};

HttpPostReply HttpPost(const HttpPostRequest& request);

}  // namespace recorders
