#pragma once
// RequestReader: what the listener makes of the bytes one connection sends, one request after
// the other. Pure: it parses what it is given and says what the connection must do next; the
// connection does the reading, writing and closing.
//
// Rules: a header block above the header limit, malformed input and verbs other than GET and
// POST end the connection without an answer; a target under no listened path gets 404; a body
// above the body limit, or one for which the shared budget has no room, is answered and
// dropped; every other request is answered and handed on once.
//
// Threads: used by one connection at a time (its strand). Holds a share of the BodyBudget,
// which must outlive it, while a body is being received.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "bridge/listener/body_budget.h"

namespace listener {

struct RequestLimits {
  std::size_t maxHeaderBytes = 0;
  std::size_t maxBodyBytes = 0;
};

// The answers the listener ever sends, byte for byte.
inline constexpr std::string_view kAnswerOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kAnswerOkKeepAlive10 =
    "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n";
inline constexpr std::string_view kAnswerOkClose = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kAnswerNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kAnswerContinue = "HTTP/1.1 100 Continue\r\n\r\n";

class RequestReader {
 public:
  enum class Step {
    kNeedMore,      // read more bytes and feed them after the unused ones
    kSendContinue,  // write kAnswerContinue, then feed the unused bytes again
    kAnswer,        // the request is complete: hand it on, then answer (AnswerText)
    kNotFound,      // write kAnswerNotFound and close
    kDrop,          // write kAnswerOkClose and close; the request is not handed on
    kClose,         // close without an answer
  };
  enum class DropCause { kNone, kTooLarge, kNoBudget };

  // The URL group whose path the target lies under; 0 for none.
  using Router = std::function<uint64_t(std::string_view target)>;

  RequestReader(const RequestLimits& limits, BodyBudget& budget, Router router);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Parses from `bytes`; `used` tells how many were consumed. The unused ones must be fed
  // again, followed by more. After any step but kNeedMore and kSendContinue, Reset before the
  // next request.
  [[nodiscard]] Step Feed(std::string_view bytes, std::size_t& used);
  void Reset();

  // After kAnswer.
  uint64_t Route() const { return m_route; }
  bool KeepAlive() const { return m_keepAlive; }
  std::string_view AnswerText() const;
  std::string TakeTarget();
  std::string TakeBody();

  // After kDrop: why, and the size the sender announced (when it did).
  DropCause Cause() const { return m_dropCause; }
  std::optional<uint64_t> AnnouncedBytes() const { return m_announced; }
  // After kClose: the verb that was refused (at most 16 characters); empty when the input was
  // malformed or too large.
  std::string_view RefusedVerb() const { return m_refusedVerb; }

  // The share of the body budget held now (tests).
  std::size_t BudgetShare() const { return m_share; }

 private:
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;
  enum class Phase { kHeader, kBody, kFinished };

  Step AfterHeader();
  Step ParseBody(std::string_view bytes, std::size_t& used);
  Step Finish(Step step);
  Step Drop(DropCause cause);
  [[nodiscard]] bool HoldShare(std::size_t bytes);
  void GiveBackShare();

  const RequestLimits m_limits;
  BodyBudget& m_budget;
  const Router m_router;
  std::optional<Parser> m_parser;
  Phase m_phase = Phase::kHeader;
  std::size_t m_share = 0;
  uint64_t m_route = 0;
  bool m_keepAlive = false;
  unsigned m_version = 11;
  DropCause m_dropCause = DropCause::kNone;
  std::optional<uint64_t> m_announced;
  std::string m_refusedVerb;
};

}  // namespace listener
