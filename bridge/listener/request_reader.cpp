/*
 * Parses requests step by step with a Beast parser and charges body memory to the shared budget.
 * Feed gives header bytes to the parser, lets AfterHeader judge the request, and goes on to
 * ParseBody with what is left of the same buffer. A request ends in Finish, after which Feed
 * returns kClose until Reset. Only kAnswer leaves the parser in place, so TakeTarget and TakeBody
 * must be called before that Reset.
 */
#include "bridge/listener/request_reader.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace listener {

namespace http = boost::beast::http;

namespace {

constexpr std::size_t kMaxRefusedVerb = 16;

bool ExpectsContinue(const http::request_parser<http::string_body>& parser) {
  const auto& header = parser.get();
  if (header.version() < 11) return false;
  auto expect = header.find(http::field::expect);
  return expect != header.end() && boost::beast::iequals(expect->value(), "100-continue");
}

}  // namespace

RequestReader::RequestReader(const RequestLimits& limits, BodyBudget& budget, Router router)
    : m_limits(limits), m_budget(budget), m_router(std::move(router)) {
  Reset();
}

RequestReader::~RequestReader() { GiveBackShare(); }

void RequestReader::Reset() {
  GiveBackShare();
  // A Beast parser handles a single message, so each request gets a new one.
  m_parser.emplace();
  m_parser->header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(m_limits.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
  // The size is judged after the header (an announced body too large is answered and dropped,
  // not refused); the body limit holds from then on.
  m_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  // Stop after the header, so that the route, the verb and the size are judged before any body
  // byte is stored.
  m_parser->eager(false);
  m_phase = Phase::kHeader;
  m_route = 0;
  m_keepAlive = false;
  m_version = 11;
  m_dropCause = DropCause::kNone;
  m_announced.reset();
  m_refusedVerb.clear();
}

RequestReader::Step RequestReader::Feed(std::string_view bytes, std::size_t& used) {
  used = 0;
  if (m_phase == Phase::kFinished) return Step::kClose;
  if (m_phase == Phase::kBody) return ParseBody(bytes, used);
  if (bytes.empty()) return Step::kNeedMore;

  boost::system::error_code error;
  used = m_parser->put(boost::asio::buffer(bytes.data(), bytes.size()), error);
  if (error == http::error::need_more) return Step::kNeedMore;
  if (error || !m_parser->is_header_done()) return Finish(Step::kClose);
  Step step = AfterHeader();
  // kNeedMore from AfterHeader means the body may begin; its first bytes may already follow the
  // header in this buffer.
  if (step != Step::kNeedMore) return step;
  std::size_t bodyUsed = 0;
  step = ParseBody(bytes.substr(used), bodyUsed);
  used += bodyUsed;
  return step;
}

RequestReader::Step RequestReader::AfterHeader() {
  const auto& header = m_parser->get();
  m_route = m_router ? m_router(std::string_view(header.target().data(), header.target().size())) : 0;
  // The route is judged before the verb: a DELETE to an unknown path gets the 404, one to a known
  // path is closed without an answer.
  if (m_route == 0) return Finish(Step::kNotFound);
  http::verb verb = header.method();
  if (verb != http::verb::get && verb != http::verb::post) {
    auto text = header.method_string();
    m_refusedVerb.assign(text.data(), std::min(text.size(), kMaxRefusedVerb));
    return Finish(Step::kClose);
  }
  m_keepAlive = m_parser->keep_alive();
  m_version = header.version();
  if (m_parser->is_done()) return Finish(Step::kAnswer);

  if (auto length = m_parser->content_length()) m_announced = *length;
  // A chunked body announces no length and passes both checks; ParseBody charges it as it grows.
  // Testing the limit first also keeps the cast below lossless.
  if (m_announced && *m_announced > m_limits.maxBodyBytes) return Drop(DropCause::kTooLarge);
  // A body of announced size is allocated whole when it starts: its share is taken first.
  if (m_announced && !HoldShare(static_cast<std::size_t>(*m_announced))) return Drop(DropCause::kNoBudget);
  m_parser->body_limit(static_cast<std::uint64_t>(m_limits.maxBodyBytes));
  m_parser->eager(true);
  // Set before kSendContinue is returned, so that the next Feed goes straight to ParseBody and the
  // expectation is not answered twice.
  m_phase = Phase::kBody;
  if (ExpectsContinue(*m_parser)) return Step::kSendContinue;
  return Step::kNeedMore;
}

RequestReader::Step RequestReader::ParseBody(std::string_view bytes, std::size_t& used) {
  used = 0;
  while (used < bytes.size()) {
    boost::system::error_code error;
    std::size_t consumed = m_parser->put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), error);
    used += consumed;
    // An announced length was already checked in AfterHeader; a chunked body meets the limit here.
    if (error == http::error::body_limit) return Drop(DropCause::kTooLarge);
    if (error && error != http::error::need_more) return Finish(Step::kClose);
    // The body grows as chunks arrive; every growth needs its share first.
    if (!HoldShare(m_parser->get().body().capacity())) return Drop(DropCause::kNoBudget);
    if (m_parser->is_done()) return Finish(Step::kAnswer);
    if (error == http::error::need_more || consumed == 0) break;
  }
  return Step::kNeedMore;
}

RequestReader::Step RequestReader::Finish(Step step) {
  m_phase = Phase::kFinished;
  if (step != Step::kAnswer) {
    // Nothing of this request is wanted any more: free what its body held so far.
    m_parser.reset();
    // Given back after the parser is gone, so that no other connection gets the room while this
    // memory is still held.
    GiveBackShare();
  }
  return step;
}

RequestReader::Step RequestReader::Drop(DropCause cause) {
  m_dropCause = cause;
  return Finish(Step::kDrop);
}

// The argument is the total to be held, not an increase: with 4096 held, a call for 10000 takes
// 5904 more and one for 3000 takes nothing. A refusal leaves m_share unchanged, and Finish then
// gives it back.
bool RequestReader::HoldShare(std::size_t bytes) {
  if (bytes <= m_share) return true;
  if (!m_budget.TryTake(bytes - m_share)) return false;
  m_share = bytes;
  return true;
}

void RequestReader::GiveBackShare() {
  if (m_share == 0) return;
  m_budget.Give(m_share);
  m_share = 0;
}

std::string_view RequestReader::AnswerText() const {
  // HTTP/1.1 keeps connections open by default and HTTP/1.0 closes them, so 1.0 needs keep-alive
  // spelled out.
  if (!m_keepAlive) return kAnswerOkClose;
  return m_version >= 11 ? kAnswerOk : kAnswerOkKeepAlive10;
}

std::string RequestReader::TakeTarget() {
  if (!m_parser) return {};
  auto target = m_parser->get().target();
  return std::string(target.data(), target.size());
}

std::string RequestReader::TakeBody() {
  if (!m_parser) return {};
  std::string body = std::move(m_parser->get().body());
  // The budget covers a body only while it is being received; the string handed to the caller no
  // longer counts.
  GiveBackShare();
  return body;
}

}  // namespace listener
