// The listener over real sockets on loopback: answers, dispatch by URL and sender, the limits,
// registration and retirement of URL listeners.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bridge/listener/event_server.h"
#include "tests/bridge_listener/listener_test_support.h"
#include "tests/support/program_process.h"

namespace {

using namespace listenertest;

// Answers are compared byte for byte, so a change in header order or spelling fails these tests.
// The close form goes to senders that ask for it, to HTTP/1.0, and to bodies that are dropped.
constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kOkClose = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

const std::string kUrl = "http://+:0" + kAlarmPath;  // port 0: any free port, read back

// The 300 ms deadline applies to every test that doesn't raise it, so a request sent in several
// steps has to be whole within that time. All other limits keep their defaults.
EventServerOptions ShortOptions() {
  EventServerOptions options;
  options.requestDeadline = 300ms;
  return options;
}

class ListenerNetTest : public ::testing::Test {
 protected:
  void Start(const EventServerOptions& options = ShortOptions()) {
    // The old server is gone before the new one is built; the assignment alone would have both
    // alive for a moment. Registrations do not carry over, so call Start before Register.
    m_server.reset();
    m_server = std::make_unique<CEventServer>(options);
  }
  // Owners live as long as the test, so that the server, which ends first, never calls a gone one.
  RecordingOwner& MakeOwner(std::string key, std::vector<std::string> urls) {
    // Each owner has its own allocation, so the returned reference and the pointer given to the
    // server stay valid when the vector grows.
    return *m_owners.emplace_back(std::make_unique<RecordingOwner>(std::move(key), std::move(urls)));
  }
  // Registers an owner for the sender and returns the port its URL is served on.
  uint16_t Register(RecordingOwner& owner) {
    // EXPECT and not ASSERT, because ASSERT can only return from void functions. After a failed
    // registration the port comes back as 0.
    EXPECT_TRUE(m_server->AddOwner(&owner));
    return m_server->ListeningPort(owner.Urls().front());
  }

  // Members are destroyed in reverse order of declaration, so the server goes before the owners.
  // Swapping these two would free owners the server may still call.
  std::vector<std::unique_ptr<RecordingOwner>> m_owners;
  std::unique_ptr<CEventServer> m_server = std::make_unique<CEventServer>(ShortOptions());
};

TEST_F(ListenerNetTest, GetAndPostAreAnsweredAndDispatchedOnceOtherVerbsLoseTheConnection) {
  RecordingOwner& owner = MakeOwner("127.0.0.1", {kUrl});
  const uint16_t port = Register(owner);
  ASSERT_NE(port, 0);
  // An empty `answer` means the connection was closed without a single byte, which is what other
  // verbs get. An unknown path still gets a whole 404. `body` is only compared for dispatched
  // rows.
  const struct {
    std::string request;
    std::string_view answer;
    bool dispatched;
    std::string body;
  } cases[] = {
      {Push(kAlarmPath, "{\"AlarmType\":\"MotionDetectionOn\"}"), kOkClose, true,
       "Json={\"AlarmType\":\"MotionDetectionOn\"}"},
      {"GET " + kAlarmPath + "?probe HTTP/1.1\r\nConnection: close\r\n\r\n", kOkClose, true, ""},
      {"POST " + kAlarmPath + " HTTP/1.0\r\n\r\n", kOkClose, true, ""},
      {"PUT " + kAlarmPath + " HTTP/1.1\r\nContent-Length: 2\r\n\r\nno", "", false, ""},
      {"DELETE " + kAlarmPath + " HTTP/1.1\r\n\r\n", "", false, ""},
      {"HEAD " + kAlarmPath + " HTTP/1.1\r\n\r\n", "", false, ""},
      {"GET /LAPI/V1.0/System/Event/Notification/Alarms HTTP/1.1\r\n\r\n", kNotFound, false, ""},
      {"POST /other HTTP/1.1\r\nContent-Length: 2\r\n\r\nno", kNotFound, false, ""},
  };
  // Counts the rows that should have reached the owner so far, which is also the number of records
  // to wait for.
  std::size_t dispatched = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(ExchangeOnce(port, c.request), c.answer);
    if (!c.dispatched) continue;
    ++dispatched;
    // The owner is called on a listener thread, so having the answer does not mean the record is
    // there yet. Wait for the count before reading the body.
    ASSERT_TRUE(owner.WaitFor(dispatched));
    EXPECT_EQ(owner.Requests().back().body, c.body);
  }
  // A request that was not dispatched at once is never dispatched later: one more push shows
  // that nothing else came in between.
  EXPECT_EQ(ExchangeOnce(port, Push(kAlarmPath, "{}")), kOkClose);
  ASSERT_TRUE(owner.WaitFor(dispatched + 1));
  std::vector<Received> received = owner.Requests();
  // Three rows are dispatched and the closing push makes four. A late dispatch of a refused row
  // would make the count five or put another record last.
  ASSERT_EQ(received.size(), dispatched + 1);
  EXPECT_EQ(received[1].rawUrl, kAlarmPath + "?probe");
  EXPECT_EQ(received.back().body, "Json={}");
}

TEST_F(ListenerNetTest, HeadersSplitAcrossWritesAndAHalfClosingSenderAreServed) {
  RecordingOwner& owner = MakeOwner("127.0.0.1", {kUrl});
  const uint16_t port = Register(owner);
  const std::string request = Push(kAlarmPath, "{\"AlarmSeq\":7}");
  // The pieces are 9 bytes long, so the request line, the header names and the body are all cut at
  // arbitrary places and the parser has to carry its state across reads.
  auto sender = TestSender::Connect(port);
  ASSERT_TRUE(sender);
  // Small writes without delay go out as segments of their own on loopback.
  for (std::size_t at = 0; at < request.size(); at += 9) ASSERT_TRUE(sender->Send(request.substr(at, 9)));
  // Only the sending half closes here. The listener sees the end of input but still has to answer
  // on the other half.
  sender->ShutdownSend();
  std::string answer;
  ASSERT_TRUE(sender->ReadUntilClosed(answer));
  EXPECT_EQ(answer, kOkClose);
  ASSERT_TRUE(owner.WaitFor(1));
  EXPECT_EQ(owner.Requests().front().body, "Json={\"AlarmSeq\":7}");
}

TEST_F(ListenerNetTest, KeepAliveServesRequestsInTurnAndExpectContinueIsAnswered) {
  RecordingOwner& owner = MakeOwner("127.0.0.1", {kUrl});
  const uint16_t port = Register(owner);
  auto sender = TestSender::Connect(port);
  ASSERT_TRUE(sender);
  // Both requests go out in one write, so the second is already waiting when the first is
  // answered. Counting blank lines is enough to tell the answers apart because none of them has a
  // body.
  ASSERT_TRUE(sender->Send("GET " + kAlarmPath + "?1 HTTP/1.1\r\n\r\nGET " + kAlarmPath + "?2 HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(sender->ReadAnswers(2), std::string(kOk) + std::string(kOk));
  // The body is held back until the interim answer has been read. Exactly one header block is
  // expected at this point, so a final answer sent too early would fail the comparison.
  ASSERT_TRUE(sender->Send("POST " + kAlarmPath + "?3 HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  EXPECT_EQ(sender->ReadAnswers(1), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(sender->Send("body"));
  EXPECT_EQ(sender->ReadAnswers(1), kOk);
  ASSERT_TRUE(sender->Send("GET " + kAlarmPath + "?4 HTTP/1.1\r\nConnection: close\r\n\r\n"));
  std::string rest;
  ASSERT_TRUE(sender->ReadUntilClosed(rest));
  EXPECT_EQ(rest, kOkClose);
  ASSERT_TRUE(owner.WaitFor(4));
  std::vector<Received> received = owner.Requests();
  // The number in each query is the order of sending, so record i must carry i + 1: the requests
  // of one connection reach the owner in turn.
  for (std::size_t i = 0; i < received.size(); ++i) EXPECT_EQ(received[i].rawUrl, kAlarmPath + "?" + std::to_string(i + 1));
  EXPECT_EQ(received[2].body, "body");
}

TEST_F(ListenerNetTest, HeaderBlocksAbove64KiBLoseTheConnection) {
  Start(EventServerOptions{});  // the limits as shipped
  RecordingOwner& owner = MakeOwner("127.0.0.1", {kUrl});
  const uint16_t port = Register(owner);
  // The filler is only part of the block. With 60 * 1024 = 61440 bytes, 4096 remain below 65536
  // for the request line and the other headers; with 64 * 1024 the filler alone reaches 65536 and
  // the rest goes over.
  auto request = [](std::size_t filler) {
    return "GET " + kAlarmPath + " HTTP/1.1\r\nX-Filler: " + std::string(filler, 'f') + "\r\nConnection: close\r\n\r\n";
  };
  EXPECT_EQ(ExchangeOnce(port, request(60 * 1024)), kOkClose);
  EXPECT_EQ(ExchangeOnce(port, request(64 * 1024)), "");
  ASSERT_TRUE(owner.WaitFor(1));
  // An ordinary push shows that the listener goes on serving after dropping a connection. The
  // final count of two shows that the oversized request was not dispatched.
  EXPECT_EQ(ExchangeOnce(port, Push(kAlarmPath, "{}")), kOkClose);
  ASSERT_TRUE(owner.WaitFor(2));
  EXPECT_EQ(owner.Count(), 2u);
}

TEST_F(ListenerNetTest, BodiesAboveTheLimitOrTheBudgetAreAnsweredAndDropped) {
  EventServerOptions options = ShortOptions();
  // The two limits are chosen to fail separately. A body of 4000 fits both, and one of 3000 fits
  // the single limit, but together they make 7000, which is over the budget of 6000.
  options.maxBodyBytes = 4096;
  options.bodyBudgetBytes = 6000;
  Start(options);
  RecordingOwner& owner = MakeOwner("127.0.0.1", {kUrl});
  const uint16_t port = Register(owner);
  // Sends the headers alone. The reply then shows the decision: 100 Continue when the body is
  // wanted, a final 200 with close when it is dropped.
  auto header = [](std::size_t length) {
    return "POST " + kAlarmPath + " HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
  };

  // The capture has to begin before the first dropped body, since the trace lines of all three
  // drops are searched further down.
  testing::internal::CaptureStderr();
  // Announced above the limit: answered at once, the rest of the body is never wanted.
  EXPECT_EQ(ExchangeOnce(port, header(4097)), kOkClose);
  // Chunked beyond the limit: answered when the limit is passed.
  EXPECT_EQ(ExchangeOnce(port, "POST " + kAlarmPath + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
                                   std::string(2048, 'a') + "\r\n801\r\n" + std::string(2049, 'b') + "\r\n0\r\n\r\n"),
            kOkClose);
  // A body that fits while another holds most of the budget.
  auto holder = TestSender::Connect(port);
  // Once the interim answer is here, the announced 4000 bytes count against the budget although no
  // body byte has been sent. The holder's body must still follow within the 300 ms request
  // deadline, so keep the steps in between short.
  ASSERT_TRUE(holder && holder->Send(header(4000)));
  ASSERT_EQ(holder->ReadAnswers(1), "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(ExchangeOnce(port, header(3000)), kOkClose);
  std::string traces = testing::internal::GetCapturedStderr();
  EXPECT_NE(traces.find("request body of 4097 bytes from 127.0.0.1 answered and dropped (limit 4096)"),
            std::string::npos)
      << traces;
  EXPECT_NE(traces.find("from 127.0.0.1 answered and dropped, over 4096 bytes"), std::string::npos) << traces;
  EXPECT_NE(traces.find("from 127.0.0.1 answered and dropped, 4000 bytes of bodies are being received"),
            std::string::npos)
      << traces;

  // The holder's own body still arrives whole, and its share is free again afterwards.
  ASSERT_TRUE(holder->Send(std::string(4000, 'h')));
  EXPECT_EQ(holder->ReadAnswers(1), kOk);
  ASSERT_TRUE(owner.WaitFor(1));
  EXPECT_EQ(owner.Requests().front().body, std::string(4000, 'h'));
  // 3000 bytes were turned away while the holder had its share; now the same announcement gets 100
  // Continue, so the share was given back.
  auto second = TestSender::Connect(port);
  ASSERT_TRUE(second && second->Send(header(3000)));
  EXPECT_EQ(second->ReadAnswers(1), "HTTP/1.1 100 Continue\r\n\r\n");
  // Only the holder's request was dispatched. The three dropped ones were answered with 200, yet
  // the owner never got them.
  EXPECT_EQ(owner.Count(), 1u);
}

TEST_F(ListenerNetTest, ARequestNotWholeWithinTheDeadlineLosesItsConnection) {
  RecordingOwner& owner = MakeOwner("127.0.0.1", {kUrl});
  const uint16_t port = Register(owner);
  const std::string partial[] = {
      "",                                                             // connected, silent
      "GET " + kAlarmPath,                                            // header begun
      "POST " + kAlarmPath + " HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",  // body begun
  };
  // Each round stops at a different stage of a request, so the deadline has to cover the wait for
  // the first byte, the headers and the body alike.
  for (const std::string& bytes : partial) {
    SCOPED_TRACE(bytes);
    auto sender = TestSender::Connect(port);
    ASSERT_TRUE(sender && sender->Send(bytes));
    auto started = std::chrono::steady_clock::now();
    std::string answer;
    ASSERT_TRUE(sender->ReadUntilClosed(answer, 5s));
    EXPECT_EQ(answer, "");
    // The bound is below the 300 ms deadline because the clock here starts after connecting and
    // sending, when part of the deadline may have passed already.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
  }
  EXPECT_EQ(owner.Count(), 0u);
}

TEST_F(ListenerNetTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  EventServerOptions options = ShortOptions();
  options.maxConnections = 2;
  // The connections that fill the cap stay idle while the third is tried. With the short deadline
  // they could be closed meanwhile and free the places the test needs taken.
  options.requestDeadline = 5s;
  Start(options);
  RecordingOwner& owner = MakeOwner("127.0.0.1", {kUrl});
  const uint16_t port = Register(owner);
  const std::string probe = "GET " + kAlarmPath + " HTTP/1.1\r\n\r\n";
  std::vector<std::unique_ptr<TestSender>> open;
  for (int i = 0; i < 2; ++i) {
    open.push_back(TestSender::Connect(port));
    // A successful connect only proves that the kernel finished the handshake. The answer proves
    // that the listener has taken the connection, so that it counts towards the cap.
    ASSERT_TRUE(open.back() && open.back()->Send(probe));
    ASSERT_EQ(open.back()->ReadAnswers(1), kOk);
  }
  testing::internal::CaptureStderr();
  auto third = TestSender::Connect(port);
  // Connecting still succeeds beyond the cap; the refusal shows as a close without any bytes, not
  // as a failed connect.
  ASSERT_TRUE(third);
  std::string answer;
  EXPECT_TRUE(third->ReadUntilClosed(answer));
  EXPECT_EQ(answer, "");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("2 connections open"), std::string::npos);

  open.pop_back();
  // The freed place is taken again as soon as the listener has seen the close.
  bool served = false;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // A try that comes before the place is free gets no 200, so the loop repeats until one is served
  // or 5 s are over.
  while (!served && std::chrono::steady_clock::now() < deadline) {
    served = ExchangeOnce(port, "GET " + kAlarmPath + " HTTP/1.1\r\nConnection: close\r\n\r\n") == kOkClose;
  }
  EXPECT_TRUE(served);
}

TEST_F(ListenerNetTest, GenuineIPv6SendersAreAnsweredAndNotDispatched) {
  RecordingOwner& v4 = MakeOwner("127.0.0.1", {kUrl});
  // This owner's key is exactly the address the IPv6 sender uses, so its empty record at the end
  // is not the result of a key that failed to match.
  RecordingOwner& v6 = MakeOwner("::1", {kUrl});
  const uint16_t port = Register(v4);
  ASSERT_TRUE(m_server->AddOwner(&v6));
  auto sender = TestSender::Connect(port, "::1", "::1");
  if (!sender) GTEST_SKIP() << "no IPv6 loopback on this machine";
  ASSERT_TRUE(sender->Send(Push(kAlarmPath, "{\"v6\":1}")));
  std::string answer;
  ASSERT_TRUE(sender->ReadUntilClosed(answer));
  EXPECT_EQ(answer, kOkClose);
  // An IPv4 sender reaching the same socket is dispatched under its dotted address.
  EXPECT_EQ(ExchangeOnce(port, Push(kAlarmPath, "{\"v4\":1}")), kOkClose);
  // The IPv6 push came first, so if it had been dispatched to this owner, its body would be at the
  // front.
  ASSERT_TRUE(v4.WaitFor(1));
  EXPECT_EQ(v4.Requests().front().body, "Json={\"v4\":1}");
  EXPECT_EQ(v6.Count(), 0u);
}

TEST_F(ListenerNetTest, TwoOwnersOnOneUrlEachGetOnlyTheirSendersRequests) {
  RecordingOwner& first = MakeOwner("127.0.0.2", {kUrl});
  RecordingOwner& second = MakeOwner("127.0.0.3", {kUrl});
  const uint16_t port = Register(first);
  ASSERT_TRUE(m_server->AddOwner(&second));
  // Port 0 in a URL does not mean a new port for every owner: the second registration joins the
  // listener the first one opened.
  EXPECT_EQ(m_server->ListeningPort(kUrl), port);

  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.2"}) {
    EXPECT_EQ(ExchangeOnce(port, Push(kAlarmPath, source), source), kOkClose);
  }
  ASSERT_TRUE(first.WaitFor(2));
  ASSERT_TRUE(second.WaitFor(1));
  EXPECT_EQ(first.Requests()[0].body, "Json=127.0.0.2");
  EXPECT_EQ(first.Requests()[1].body, "Json=127.0.0.2");
  EXPECT_EQ(second.Requests()[0].body, "Json=127.0.0.3");

  // Removing one keeps the listener for the other; removing the last closes the port.
  m_server->RemoveOwner(&first);
  // Set only after RemoveOwner has returned. From that moment any call to the owner is counted,
  // including one that was already under way on another thread.
  first.MarkRemoved();
  EXPECT_EQ(ExchangeOnce(port, Push(kAlarmPath, "again"), "127.0.0.3"), kOkClose);
  EXPECT_EQ(ExchangeOnce(port, Push(kAlarmPath, "again"), "127.0.0.2"), kOkClose);
  ASSERT_TRUE(second.WaitFor(2));
  m_server->RemoveOwner(&second);
  // A port of 0 says the URL is no longer served, and the failing connect below confirms that the
  // socket itself is closed.
  EXPECT_EQ(m_server->ListeningPort(kUrl), 0);
  EXPECT_FALSE(TestSender::Connect(port));
  EXPECT_EQ(first.AfterRemoval(), 0u);
  // The second "again" came from the removed owner's address. It was answered, but the record
  // stays at two.
  EXPECT_EQ(first.Count(), 2u);
}

// Two links may watch one recorder: every owner registered for a sender gets each of its
// requests under the URLs it registered, and removing one owner leaves the others as they were.
TEST_F(ListenerNetTest, EveryOwnerOfASenderGetsItsRequestsAndRemovalTakesOutExactlyThatOwner) {
  RecordingOwner& first = MakeOwner("127.0.0.1", {kUrl});
  RecordingOwner& second = MakeOwner("127.0.0.1", {kUrl});
  // A different path on port 0 shares the port already open, so this owner tells dispatch by path
  // apart from dispatch by port.
  RecordingOwner& elsewhere = MakeOwner("127.0.0.1", {"http://+:0/elsewhere"});
  RecordingOwner& never = MakeOwner("127.0.0.9", {kUrl});
  const uint16_t port = Register(first);
  EXPECT_TRUE(m_server->AddOwner(&second));
  EXPECT_TRUE(m_server->AddOwner(&second));  // again: still registered, nothing changes
  EXPECT_TRUE(m_server->AddOwner(&elsewhere));
  EXPECT_EQ(m_server->ListeningPort("http://+:0/elsewhere"), port);

  EXPECT_EQ(ExchangeOnce(port, Push(kAlarmPath, "both")), kOkClose);
  ASSERT_TRUE(first.WaitFor(1));
  ASSERT_TRUE(second.WaitFor(1));
  EXPECT_EQ(first.Requests()[0].body, "Json=both");
  EXPECT_EQ(second.Requests()[0].body, "Json=both");
  EXPECT_EQ(ExchangeOnce(port, Push("/elsewhere", "other path")), kOkClose);
  ASSERT_TRUE(elsewhere.WaitFor(1));
  EXPECT_EQ(elsewhere.Requests()[0].body, "Json=other path");

  // Removals that concern no registered owner change nothing.
  m_server->RemoveOwner(&never);
  m_server->RemoveOwner(nullptr);
  EXPECT_FALSE(m_server->AddOwner(nullptr));
  m_server->RemoveOwner(&first);
  // The second removal below finds nothing to remove. It must neither fail nor touch `second`,
  // which has the same key and URL.
  first.MarkRemoved();
  m_server->RemoveOwner(&first);
  EXPECT_EQ(ExchangeOnce(port, Push(kAlarmPath, "second only")), kOkClose);
  ASSERT_TRUE(second.WaitFor(2));
  // This also proves that the repeated AddOwner left a single registration: with two, "both" would
  // have arrived twice and index 1 would hold it.
  EXPECT_EQ(second.Requests()[1].body, "Json=second only");
  EXPECT_EQ(first.AfterRemoval(), 0u);
  EXPECT_EQ(first.Count(), 1u);
  EXPECT_EQ(elsewhere.Count(), 1u);

  // A registered owner that changed its key must leave first.
  second.SetKey("127.0.0.5");
  EXPECT_FALSE(m_server->AddOwner(&second));
  m_server->RemoveOwner(&second);
  EXPECT_TRUE(m_server->AddOwner(&second));
  EXPECT_EQ(ExchangeOnce(port, Push(kAlarmPath, "new key"), "127.0.0.5"), kOkClose);
  ASSERT_TRUE(second.WaitFor(3));
}

TEST_F(ListenerNetTest, APortInUseFailsTheOwnerAndALaterAddOwnerListens) {
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address means any interface and port 0, so the kernel picks a free port.
  // getsockname then writes the chosen port back into `any`, in network byte order, hence the
  // ntohs calls.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t length = sizeof(any);
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&any), &length);
  const std::string busy = "http://+:" + std::to_string(ntohs(any.sin_port)) + kAlarmPath;

  // The free URL before the busy one is given up again when the busy one fails.
  RecordingOwner& owner = MakeOwner("127.0.0.1", {"http://+:0/first", busy});
  const std::string portText = std::to_string(ntohs(any.sin_port));
  testing::internal::CaptureStderr();
  // Owners try again and again while the port is held: one line says so.
  EXPECT_FALSE(m_server->AddOwner(&owner));
  EXPECT_FALSE(m_server->AddOwner(&owner));
  std::string traces = testing::internal::GetCapturedStderr();
  const std::string refused = "HTTP listener cannot listen on port " + portText + ": ";
  // This must stop the test on failure: with npos, the `+ 1` in the next search would wrap to 0.
  // That search starts one character past the first hit, so finding nothing means the line was
  // written once for two attempts.
  ASSERT_NE(traces.find(refused), std::string::npos) << traces;
  EXPECT_EQ(traces.find(refused, traces.find(refused) + 1), std::string::npos) << traces;
  EXPECT_EQ(m_server->ListeningPort("http://+:0/first"), 0);
  RecordingOwner& malformed = MakeOwner("127.0.0.2", {"http://+:port/x"});
  EXPECT_FALSE(m_server->AddOwner(&malformed));

  ::close(blocker);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(m_server->AddOwner(&owner));
  traces = testing::internal::GetCapturedStderr();
  // Success is only worth a line because a refusal came before it; the port number ties the two
  // together.
  EXPECT_NE(traces.find("HTTP listener listens on port " + portText + " now"), std::string::npos) << traces;
  const uint16_t port = m_server->ListeningPort(busy);
  ASSERT_EQ(port, ntohs(any.sin_port));
  EXPECT_EQ(ExchangeOnce(port, Push(kAlarmPath, "{}")), kOkClose);
  EXPECT_TRUE(owner.WaitFor(1));
}

// Senders that push over and over, each push on a new connection, until told to stop; they
// count the pushes answered and the connections refused.
class PushLoad {
 public:
  PushLoad(uint16_t port, int senders) {
    for (int i = 0; i < senders; ++i) {
      // The threads use `this`, so the object must stay in place and outlive them; the destructor
      // joins them before any member goes.
      m_threads.emplace_back([this, port] {
        const std::string push = Push(kAlarmPath, "{\"AlarmType\":\"VideoLoss\"}");
        // An upper limit for the load itself, so the threads end even if Stop is not reached for a
        // long time.
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!m_stop.load() && std::chrono::steady_clock::now() < deadline) {
          auto sender = TestSender::Connect(port);
          if (!sender) {
            m_refused.fetch_add(1);
            continue;
          }
          std::string answer;
          // Only a complete and exact 200 counts. A push cut off by the closing port counts
          // neither as answered nor as refused.
          if (sender->Send(push) && sender->ReadUntilClosed(answer) && answer == kOkClose) m_answered.fetch_add(1);
        }
      });
    }
  }
  ~PushLoad() { Stop(); }
  void Stop() {
    m_stop.store(true);
    for (auto& thread : m_threads) {
      // Tests call Stop themselves and the destructor calls it again; joining a thread twice would
      // throw, so joined ones are skipped.
      if (thread.joinable()) thread.join();
    }
  }
  std::size_t Refused() const { return m_refused.load(); }
  std::size_t Answered() const { return m_answered.load(); }

 private:
  std::atomic<bool> m_stop{false};
  std::atomic<std::size_t> m_refused{0};
  std::atomic<std::size_t> m_answered{0};
  std::vector<std::thread> m_threads;
};

TEST_F(ListenerNetTest, ARetiredListenerDispatchesNothingMoreWhilePushesArrive) {
  RecordingOwner& owner = MakeOwner("127.0.0.1", {kUrl});
  const uint16_t port = Register(owner);
  PushLoad load(port, 4);
  // Twenty arrivals show that the load is really running, so the removal happens in the middle of
  // pushes.
  ASSERT_TRUE(owner.WaitFor(20));
  m_server->RemoveOwner(&owner);
  owner.MarkRemoved();
  // The first refused connection shows that the senders were still pushing after the port had
  // closed. Without this wait the load could stop before anything was tried against the retired
  // listener.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return load.Refused() > 0; }, 5s));
  load.Stop();
  EXPECT_EQ(owner.AfterRemoval(), 0u);
  EXPECT_GE(load.Answered(), 20u);

  // The URL can be served again.
  EXPECT_TRUE(m_server->AddOwner(&owner));
  EXPECT_NE(m_server->ListeningPort(kUrl), 0);
}

// Works on the one server of the process and not on the fixture's. It has to stop that server
// itself, or the server would outlive the owner on this stack.
TEST(EventServerProcess, StartStopAndTheRunningFlag) {
  EXPECT_FALSE(GetEventServer());
  ASSERT_TRUE(StartEventServer(ShortOptions()));
  SetEventServerRunning(true);
  // This shared pointer keeps the object alive past StopEventServer, which is what lets the
  // stopped server be called further down.
  std::shared_ptr<CEventServer> server = GetEventServer();
  ASSERT_TRUE(server);
  RecordingOwner owner("127.0.0.1", {kUrl});
  ASSERT_TRUE(server->AddOwner(&owner));
  const uint16_t port = server->ListeningPort(kUrl);

  // Stopping while pushes arrive ends every thread and closes the port before it returns.
  PushLoad load(port, 4);
  ASSERT_TRUE(owner.WaitFor(10));
  SetEventServerRunning(false);
  auto started = std::chrono::steady_clock::now();
  StopEventServer();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  owner.MarkRemoved();
  EXPECT_FALSE(IsEventServerRunning());
  EXPECT_FALSE(GetEventServer());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return load.Refused() > 0; }, 5s));
  load.Stop();
  // Read before the restart: the owner stays marked as removed, so the push to the new server
  // would be counted here as well.
  EXPECT_EQ(owner.AfterRemoval(), 0u);

  // A holder that kept the object finds it stopped; a new start serves again.
  EXPECT_FALSE(server->AddOwner(&owner));
  server->RemoveOwner(&owner);
  // Nothing is running any more, so a second stop has to return without effect and leave a new
  // start possible.
  StopEventServer();
  ASSERT_TRUE(StartEventServer(ShortOptions()));
  EXPECT_TRUE(GetEventServer()->AddOwner(&owner));
  EXPECT_EQ(ExchangeOnce(GetEventServer()->ListeningPort(kUrl), Push(kAlarmPath, "{}")), kOkClose);
  StopEventServer();
}

}  // namespace
