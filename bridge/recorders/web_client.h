#pragma once
// The HTTP client through which a Uniview-family client talks to its recorder: one host and
// port, one user name and password, one request operation per verb, each returning the whole
// answer body whatever the HTTP status (the callers judge answers by their JSON), and a PUT
// that returns at once and hands its reply over when it ends.
//
// One libcurl easy handle serves the object's whole life, so the digest state (nonce and
// count) carries over from request to request. Its transfers run on the process's shared
// TransferLoop, whose connection cache keeps the recorder's connection open between requests
// (no poll loop or wake-up descriptors per client). Challenges are answered with the stored
// credentials, which never appear in the URL: over HTTPS Digest and Basic, over plain HTTP
// Digest only, since Basic would send the password in clear; a recorder asking for Basic over
// HTTP gets no credentials (unless its address is allowed it), and the reply says so. The
// password goes from libcurl and from here when the session closes. No cookies, no proxy.
// POST and PUT send the single added header "Content-Type: application/json", GET and DELETE
// none.
//
// Threads: not thread-safe, except Abandon. A libcurl easy handle must never be used by two
// threads at once, so one thread (the client's send worker) makes every call; it waits in the
// call while the loop's thread carries the transfer on, or starts it (PutStarted) and makes no
// other call before its reply was handed over, on the thread that saw the transfer end. `abandon`, when given, may be set from
// any thread; Abandon, called after setting it, ends the transfer in progress at once,
// unanswered, unless it was made not to be abandoned. A request made while the flag is set
// ends at once without a byte sent.
// Ownership: owns the easy handle and its header list; shares the loop; does not own
// `abandon`.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/recorders/recorder_endpoint.h"
#include "bridge/recorders/recorder_trust.h"

namespace recorders {
class RecorderTls;
class TransferLoop;
}

struct WebReply {
  bool answered = false;  // a whole HTTP answer came back, whatever its status
  long status = 0;        // its HTTP status
  std::string body;       // empty unless answered
  std::string failure;    // why it was not answered ("Connection refused", "timed out", ...)
  // The recorder was given nothing for a reason of trust (traced here already); failure says
  // why, also for an answered request.
  std::optional<RecorderTrustProblem> trustProblem;
};

struct WebLimits {
  long connectTimeoutMs = 5000;
  // A recorder that accepts and never answers must not hold the caller for ever.
  long totalTimeoutMs = 30000;
  size_t maxBodyBytes = 4 * 1024 * 1024;  // a larger answer counts as no answer
};

class CWebClientV2 {
 public:
  explicit CWebClientV2(WebLimits limits = {}, const std::atomic<bool>* abandon = nullptr);
  virtual ~CWebClientV2();
  CWebClientV2(const CWebClientV2&) = delete;
  CWebClientV2& operator=(const CWebClientV2&) = delete;

  // Prepares requests to the recorder at `address` ("HOST", "https://HOST") and port with these
  // credentials; false when the host is not a plain host name or address (nothing that could
  // change the URL's meaning) or libcurl is unusable. Nothing is sent. traceName names the
  // recorder in trace lines.
  [[nodiscard]] bool Open(const std::string& address, uint16_t port, const std::string& user,
                          const std::string& password, const RecorderTrust& trust = {},
                          const std::string& traceName = {});
  // Requests are refused until the next Open. Keeps the handle and its digest state; the
  // password is forgotten.
  void Close();
  bool IsOpen() const { return m_open; }

  [[nodiscard]] WebReply Get(std::string_view path);
  // abandonable false: runs to its end (or its time-out) whatever `abandon` says.
  [[nodiscard]] WebReply Post(std::string_view path, std::string_view json, bool abandonable = true);
  [[nodiscard]] WebReply Put(std::string_view path, std::string_view json);
  [[nodiscard]] WebReply Delete(std::string_view path);
  // The PUT, started: returns at once, and `done` gets the reply where the transfer ends (mostly
  // the transfer loop's thread; see TransferLoop::Done). No other call but Abandon may be made
  // until `done` was called. Abandoned as the other requests are.
  void PutStarted(std::string_view path, std::string_view json, std::function<void(WebReply)> done);

  // Ends the transfer in progress when the abandon flag is set (set it first). Any thread.
  void Abandon();

  // Forgets the digest state, so that the next request starts a new challenge exchange (some
  // firmware refuses a stale nonce without a new challenge; a rebooted recorder knows none).
  void RestartAuthentication();

  const std::string& Host() const { return m_host; }
  uint16_t Port() const { return m_port; }

 private:
  struct Exchange;

  WebReply Perform(const char* verb, std::string_view path, std::string_view body, bool hasBody,
                   bool abandonable = true);
  // Sets the handle up for the request; false without a session or with a path that is not one.
  [[nodiscard]] bool Prepare(Exchange& exchange, const char* verb, std::string_view path,
                             std::string_view body, bool hasBody);
  // The reply, from the transfer's result; the handle keeps no pointer into the exchange.
  WebReply Conclude(Exchange& exchange, int code);  // code: a CURLcode
  static WebReply NoSession();
  [[nodiscard]] bool ApplyLastingOptions();

  // Over plain HTTP a 401 that offers Basic and no Digest went unanswered: the reply says why.
  void NotePasswordInClear(WebReply& reply, const std::string& challenges);

  WebLimits m_limits;
  const std::atomic<bool>* m_abandon;
  const std::shared_ptr<recorders::TransferLoop> m_loop;  // null when it could not start
  void* m_easy = nullptr;         // CURL*
  void* m_jsonHeaders = nullptr;  // curl_slist*
  bool m_open = false;
  std::string m_host;
  uint16_t m_port = 0;
  std::string m_user;
  std::string m_password;
  std::string m_origin;  // "http://host:port" or "https://host:port"
  RecorderTrust m_trust;
  std::string m_traceName;
  std::string m_lastRefusal;  // the refusal traced last, so a recorder that insists is one line
  std::unique_ptr<recorders::RecorderTls> m_tls;  // HTTPS only
};
