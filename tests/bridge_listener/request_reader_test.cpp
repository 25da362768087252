// What the listener makes of the bytes a sender sends, fed whole and in pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/listener/body_budget.h"
#include "bridge/listener/listen_url.h"
#include "bridge/listener/request_reader.h"

namespace listener {
namespace {

using Step = RequestReader::Step;
using Cause = RequestReader::DropCause;

// It must not be 0, because the router below returns 0 for a target it does not know, and such a
// target ends in kNotFound.
constexpr uint64_t kAlarmGroup = 7;
// The first bound is on the header block, the second on the body. The rows below pass each of
// them: a filler header of over 1100 bytes, and bodies of 65 bytes.
constexpr RequestLimits kLimits{1024, 64};

// The match ends at a path segment: "/LAPI/Alarms" is outside, while "/LAPI/Alarm?x=1" and the
// absolute form with scheme and host are inside.
RequestReader::Router AlarmRouter() {
  return [](std::string_view target) { return IsUnderPath(target, "/LAPI/Alarm") ? kAlarmGroup : 0; };
}

// The target and the body are filled in for kAnswer alone; for every other step they stay empty.
struct Outcome {
  Step step = Step::kNeedMore;
  bool sentContinue = false;
  std::string target;
  std::string body;
  std::size_t leftover = 0;  // bytes given and not used
};

// Feeds the input as a connection would, `piece` bytes per read.
Outcome FeedInPieces(RequestReader& reader, std::string_view input, std::size_t piece) {
  Outcome outcome;
  std::string pending;
  std::size_t offset = 0;
  // The first round feeds an empty buffer, so the reader has to take no input as kNeedMore. The
  // loop ends on a final step, or on kNeedMore once the input is used up, which is then the
  // outcome.
  for (;;) {
    std::size_t used = 0;
    Step step = reader.Feed(pending, used);
    EXPECT_LE(used, pending.size());
    // Only the used bytes go. What the reader left stays in front of the next piece, so it sees
    // the stream without gaps or repeats.
    pending.erase(0, used);
    // Feeds again without adding input: when the whole request came in one piece, the body is
    // already pending behind the header.
    if (step == Step::kSendContinue) {
      outcome.sentContinue = true;
      continue;
    }
    if (step == Step::kNeedMore && offset < input.size()) {
      std::size_t n = std::min(piece, input.size() - offset);
      pending.append(input.substr(offset, n));
      offset += n;
      continue;
    }
    outcome.step = step;
    if (step == Step::kAnswer) {
      outcome.target = reader.TakeTarget();
      outcome.body = reader.TakeBody();
    }
    // Counts both the bytes handed over but unused and those never fed, so 0 means that the
    // request ended exactly where the input does.
    outcome.leftover = pending.size() + (input.size() - offset);
    return outcome;
  }
}

// A row gives only what its step is checked for; the defaults stand for the rest.
struct ReaderCase {
  const char* name;
  std::string input;
  Step step;
  std::string target = {};
  std::string body = {};
  std::string_view answer = {};  // for kAnswer
  std::string refusedVerb = {};  // for kClose
  Cause cause = Cause::kNone;    // for kDrop
  bool sentContinue = false;
};

TEST(RequestReader, EachRequestFormEndsInItsStepWhateverThePieces) {
  // 10 + 1100 + 2 = 1112 bytes, so this one line is already past the 1024 allowed for the header
  // block.
  const std::string longHeader = "X-Filler: " + std::string(1100, 'a') + "\r\n";
  // Some rows rest on their exact numbers. The long verb has 27 characters and is reported cut to
  // its first 16. The chunk size 41 is hexadecimal, so 65 bytes, one more than the body limit of
  // 64, just like the announced length of 65. The path is judged before the verb: PUT on /other
  // ends in kNotFound, not in kClose with a refused verb.
  const ReaderCase cases[] = {
      {"get without host", "GET /LAPI/Alarm HTTP/1.1\r\n\r\n", Step::kAnswer, "/LAPI/Alarm", "", kAnswerOk},
      {"push with close",
       "POST /LAPI/Alarm HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 17\r\nConnection: close\r\n\r\n"
       "Json={\"Alarm\":1}\n",
       Step::kAnswer, "/LAPI/Alarm", "Json={\"Alarm\":1}\n", kAnswerOkClose},
      {"post of no length", "POST /LAPI/Alarm HTTP/1.1\r\nContent-Length: 0\r\n\r\n", Step::kAnswer, "/LAPI/Alarm",
       "", kAnswerOk},
      {"post without length", "POST /LAPI/Alarm HTTP/1.1\r\nHost: h\r\n\r\n", Step::kAnswer, "/LAPI/Alarm", "",
       kAnswerOk},
      {"chunked post", "POST /LAPI/Alarm HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nJson\r\n2\r\n={\r\n0\r\n\r\n",
       Step::kAnswer, "/LAPI/Alarm", "Json={", kAnswerOk},
      {"http/1.0", "GET /LAPI/Alarm HTTP/1.0\r\n\r\n", Step::kAnswer, "/LAPI/Alarm", "", kAnswerOkClose},
      {"http/1.0 keep-alive", "GET /LAPI/Alarm HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", Step::kAnswer,
       "/LAPI/Alarm", "", kAnswerOkKeepAlive10},
      {"query", "GET /LAPI/Alarm?x=1 HTTP/1.1\r\n\r\n", Step::kAnswer, "/LAPI/Alarm?x=1", "", kAnswerOk},
      {"absolute form", "GET http://10.0.0.9:24000/LAPI/Alarm HTTP/1.1\r\n\r\n", Step::kAnswer,
       "http://10.0.0.9:24000/LAPI/Alarm", "", kAnswerOk},
      {"expect continue", "POST /LAPI/Alarm HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok",
       Step::kAnswer, "/LAPI/Alarm", "ok", kAnswerOk, "", Cause::kNone, true},
      {"put", "PUT /LAPI/Alarm HTTP/1.1\r\nContent-Length: 2\r\n\r\nok", Step::kClose, "", "", {}, "PUT"},
      {"delete", "DELETE /LAPI/Alarm HTTP/1.1\r\n\r\n", Step::kClose, "", "", {}, "DELETE"},
      {"head", "HEAD /LAPI/Alarm HTTP/1.1\r\n\r\n", Step::kClose, "", "", {}, "HEAD"},
      {"long verb", "PROPPATCHPROPPATCHPROPPATCH /LAPI/Alarm HTTP/1.1\r\n\r\n", Step::kClose, "", "", {},
       "PROPPATCHPROPPAT"},
      {"outside the path", "GET /LAPI/Alarms HTTP/1.1\r\n\r\n", Step::kNotFound},
      {"put outside the path", "PUT /other HTTP/1.1\r\n\r\n", Step::kNotFound},
      {"header block too large", "GET /LAPI/Alarm HTTP/1.1\r\n" + longHeader + "\r\n", Step::kClose},
      {"malformed", "GARBAGE\r\n\r\n", Step::kClose},
      {"bad length", "POST /LAPI/Alarm HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", Step::kClose},
      {"announced body too large", "POST /LAPI/Alarm HTTP/1.1\r\nContent-Length: 65\r\n\r\n", Step::kDrop, "", "", {},
       "", Cause::kTooLarge},
      {"chunked body too large",
       "POST /LAPI/Alarm HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n41\r\n" + std::string(65, 'b') + "\r\n0\r\n\r\n",
       Step::kDrop, "", "", {}, "", Cause::kTooLarge},
  };
  for (const ReaderCase& c : cases) {
    // Single bytes split the input at every possible place, sevens split it at shifting places,
    // and the full size gives the reader header and body at once.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, c.input.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      // The budget is far above the 64-byte body limit, so a drop in this test can only come from
      // the limit, not from a lack of budget.
      BodyBudget budget(1024);
      RequestReader reader(kLimits, budget, AlarmRouter());
      Outcome outcome = FeedInPieces(reader, c.input, piece);
      ASSERT_EQ(outcome.step, c.step);
      EXPECT_EQ(outcome.sentContinue, c.sentContinue);
      if (c.step == Step::kAnswer) {
        EXPECT_EQ(outcome.target, c.target);
        EXPECT_EQ(outcome.body, c.body);
        EXPECT_EQ(reader.AnswerText(), c.answer);
        EXPECT_EQ(reader.Route(), kAlarmGroup);
        EXPECT_EQ(outcome.leftover, 0u);
      }
      // A close for a malformed or oversized header names no verb; those rows expect the empty
      // default.
      if (c.step == Step::kClose) {
        EXPECT_EQ(reader.RefusedVerb(), c.refusedVerb);
      }
      if (c.step == Step::kDrop) {
        EXPECT_EQ(reader.Cause(), c.cause);
      }
      // Holds for every end: after an answer whose body was taken, and after a refusal or drop
      // where nothing was taken.
      EXPECT_EQ(reader.BudgetShare(), 0u);
    }
  }
}

TEST(RequestReader, PipelinedRequestsAreReadOneAfterTheOther) {
  const std::string input =
      "GET /LAPI/Alarm?first HTTP/1.1\r\n\r\n"
      "POST /LAPI/Alarm?second HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi"
      "GET /LAPI/Alarm?third HTTP/1.1\r\n\r\n";
  BodyBudget budget(1024);
  RequestReader reader(kLimits, budget, AlarmRouter());
  std::string_view rest = input;
  const char* expected[][2] = {{"/LAPI/Alarm?first", ""}, {"/LAPI/Alarm?second", "hi"}, {"/LAPI/Alarm?third", ""}};
  // Each Feed is offered all that remains and must stop at the end of one request. The first is 34
  // bytes long, so the second Feed has to start at "POST". Target and body are taken before Reset
  // makes the reader ready for the next request.
  for (const auto& request : expected) {
    std::size_t used = 0;
    ASSERT_EQ(reader.Feed(rest, used), Step::kAnswer);
    EXPECT_EQ(reader.TakeTarget(), request[0]);
    EXPECT_EQ(reader.TakeBody(), request[1]);
    rest.remove_prefix(used);
    reader.Reset();
  }
  EXPECT_TRUE(rest.empty());
}

TEST(RequestReader, BodiesBeingReceivedShareTheBudget) {
  // Two bodies of 60 need 120 of the 100 bytes. Each alone is within the limit of 64, so the
  // second is dropped for the budget and not for its size.
  BodyBudget budget(100);
  RequestReader first(kLimits, budget, AlarmRouter());
  RequestReader second(kLimits, budget, AlarmRouter());
  const std::string header = "POST /LAPI/Alarm HTTP/1.1\r\nContent-Length: 60\r\n\r\n";

  std::size_t used = 0;
  ASSERT_EQ(first.Feed(header + "part", used), Step::kNeedMore);
  // The share is the announced length, taken as soon as the header is read, and not the 4 bytes
  // that have arrived.
  EXPECT_EQ(first.BudgetShare(), 60u);
  ASSERT_EQ(second.Feed(header, used), Step::kDrop);
  EXPECT_EQ(second.Cause(), Cause::kNoBudget);
  EXPECT_EQ(budget.InUse(), 60u);

  // Once the first body is handed on its share is free again.
  ASSERT_EQ(first.Feed(std::string(56, 'x'), used), Step::kAnswer);
  // 4 + 56 bytes make up the announced 60.
  EXPECT_EQ(first.TakeBody(), "part" + std::string(56, 'x'));
  EXPECT_EQ(budget.InUse(), 0u);
  // A dropped reader can be used again after Reset, and the same header now finds room.
  second.Reset();
  EXPECT_EQ(second.Feed(header, used), Step::kNeedMore);
  EXPECT_EQ(budget.InUse(), 60u);
}

TEST(RequestReader, AChunkedBodyTakesItsShareAsItGrows) {
  // The chunk below is 28 hexadecimal, so 40 bytes: within the body limit of 64 but more than this
  // budget holds.
  BodyBudget budget(32);
  RequestReader reader(kLimits, budget, AlarmRouter());
  std::size_t used = 0;
  // A chunked header announces no total, so lack of budget can only show when a chunk arrives.
  ASSERT_EQ(reader.Feed("POST /LAPI/Alarm HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", used), Step::kNeedMore);
  ASSERT_EQ(reader.Feed("28\r\n" + std::string(40, 'c') + "\r\n", used), Step::kDrop);
  EXPECT_EQ(reader.Cause(), Cause::kNoBudget);
  EXPECT_EQ(budget.InUse(), 0u);
}

TEST(RequestReader, AReaderGivesBackItsShareWhenItEnds) {
  BodyBudget budget(100);
  {
    // The budget is declared outside the scope because it has to outlive the reader, which gives
    // its 50 bytes back on destruction although only 3 of them arrived.
    RequestReader reader(kLimits, budget, AlarmRouter());
    std::size_t used = 0;
    ASSERT_EQ(reader.Feed("POST /LAPI/Alarm HTTP/1.1\r\nContent-Length: 50\r\n\r\nabc", used), Step::kNeedMore);
    EXPECT_EQ(budget.InUse(), 50u);
  }
  EXPECT_EQ(budget.InUse(), 0u);
}

}  // namespace
}  // namespace listener
