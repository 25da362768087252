/*
 * Tests the framed TCP transport from both ends inside one process. A frame is a four-byte
 * little-endian length followed by that many bytes. Recorder objects act as the callbacks of the
 * link side and the station side; the transport calls them from its own threads, so each guards
 * its fields with m_lock and signals m_changed. Tests send or break something, wait on a Recorder,
 * then compare what it saw. Raw asio sockets stand in for a peer where a test needs broken
 * framing, slow reading or a reset.
 */
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libs/tcplane/frame.h"
#include "libs/tcplane/tcplane.h"
#include "libs/tcplane/tcplane_server.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

// Records what one side's callbacks see, in order, and lets a test wait for it.
class Recorder final : public CLinkCallBack {
 public:
  // What a finished send reported. The memory is freed by then, so buffer serves only for
  // comparing addresses.
  struct Completion {
    uint8_t* buffer;
    uint32_t length;
    uint32_t tag;
    int status;
  };

  void OnDisconnect(int connection) override {
    std::lock_guard lock(m_lock);
    m_disconnects.push_back(connection);
    m_log.push_back("disconnect");
    m_changed.notify_all();
  }
  // Runs on a transport thread and blocks it while receives are held, which is how tests make a
  // receiver stop reading. The message is recorded only after the hold ends.
  void OnReceive(int connection, const uint8_t* data, uint32_t count) override {
    std::unique_lock lock(m_lock);
    // Counted before the hold, so a test can tell that a message has reached the callback while
    // m_messages is still empty.
    ++m_receiving;
    m_changed.notify_all();
    // The wait gives up m_lock, so send completions and the test itself can go on during a hold.
    m_changed.wait(lock, [&] { return !m_holdReceives; });
    m_messages.emplace_back(data, data + count);
    m_lastConnection = connection;
    m_log.push_back("receive");
    m_changed.notify_all();
    if (m_echo) {
      // The transport keeps an accepted buffer until OnSendComplete, so the reply needs its own
      // heap copy; data belongs to this call.
      auto copy = static_cast<uint8_t*>(std::malloc(count));
      std::memcpy(copy, data, count);
      WsSendBuffer reply{copy, count, 7};
      // Released before sending, because OnSendComplete takes the same non-recursive lock and may
      // run before the send returns.
      lock.unlock();
      // Only an accepted send comes back through OnSendComplete; after any other result the copy
      // is still ours to free.
      if (WsAsyncSend(m_client, connection, &reply) != kWsSendAccepted) std::free(copy);
    }
  }
  void OnSendComplete(int, WsSendBuffer* buffer, int status) override {
    std::lock_guard lock(m_lock);
    m_completions.push_back({buffer->pBuffer, buffer->dwLength, buffer->dwRelease, status});
    m_log.push_back("complete");
    // Frees with std::free, so a buffer given to an accepted send must come from malloc, as Bytes
    // provides.
    std::free(buffer->pBuffer);
    m_changed.notify_all();
  }
  void OnNotify(int, int, int) override {}

  // Evaluates done with m_lock held: the predicate may read the fields directly but must not lock
  // again. A timeout returns the predicate's last value.
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, limit, done);
  }
  void HoldReceives(bool hold) {
    std::lock_guard lock(m_lock);
    m_holdReceives = hold;
    m_changed.notify_all();
  }

  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::vector<uint8_t>> m_messages;
  std::vector<Completion> m_completions;
  std::vector<int> m_disconnects;
  // Keeps the order of callbacks of different kinds, which the separate lists cannot show.
  std::vector<std::string> m_log;
  int m_lastConnection = 0;
  int m_receiving = 0;  // OnReceive calls entered, held or not
  bool m_holdReceives = false;
  bool m_echo = false;
  // Needed only when m_echo is set, for sending the reply.
  WsClientHandle m_client = 0;
};

// A malloc copy for one send. Its ownership passes to the transport once the send is accepted, and
// OnSendComplete frees it.
uint8_t* Bytes(const std::vector<uint8_t>& content) {
  auto copy = static_cast<uint8_t*>(std::malloc(content.size()));
  std::memcpy(copy, content.data(), content.size());
  return copy;
}

TEST(FrameScan, FindsWholeFramesAndStopsAtBrokenOnes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<std::vector<uint8_t>> messages;
    size_t consumed;
    bool broken;
  };
  // In the fourth case the frames take 4+1 and 4+2 bytes, so 11 are consumed and the half header
  // {5, 0} stays. {1, 0, 1, 0} reads as 65537, one above the limit of 65536. A broken length
  // leaves earlier frames valid: the fifth case still gives {6} and consumes 5.
  std::vector<Case> cases = {
      {"nothing", {}, {}, 0, false},
      {"partial header", {1, 0}, {}, 0, false},
      {"partial body", {3, 0, 0, 0, 7, 7}, {}, 0, false},
      {"two frames and a partial one", {1, 0, 0, 0, 6, 2, 0, 0, 0, 1, 2, 5, 0}, {{6}, {1, 2}}, 11, false},
      {"zero length after a frame", {1, 0, 0, 0, 6, 0, 0, 0, 0}, {{6}}, 5, true},
      {"length above the limit", {1, 0, 1, 0}, {}, 0, true},
  };
  for (const Case& c : cases) {
    std::vector<std::span<const uint8_t>> found;
    tcplane::FrameScan scan = tcplane::ScanFrames(c.bytes, found);
    // The spans point into the scanned bytes, so they are copied into vectors for the comparison.
    std::vector<std::vector<uint8_t>> messages;
    for (auto message : found) messages.emplace_back(message.begin(), message.end());
    EXPECT_EQ(messages, c.messages) << c.name;
    EXPECT_EQ(scan.consumed, c.consumed) << c.name;
    EXPECT_EQ(scan.broken, c.broken) << c.name;
  }
  // The largest message fits exactly.
  std::vector<uint8_t> largest(4 + kTcplaneMaxMessage, 9);
  tcplane::WriteFrameHeader(kTcplaneMaxMessage, std::span<uint8_t, 4>(largest.data(), 4));
  std::vector<std::span<const uint8_t>> found;
  EXPECT_EQ(tcplane::ScanFrames(largest, found).consumed, largest.size());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].size(), kTcplaneMaxMessage);
}

// Both ends of a connection run on the one client handle: tests connect with WsConnect, and the
// server hands accepted connections to m_station.
class TcplaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WsInitialize(0));
    m_client = StartIocpClient();
    ASSERT_NE(m_client, 0u);
    m_server = std::make_unique<tcplane::TcplaneServer>(m_client);
    m_station.m_client = m_client;
    // Port 0 lets the system choose, and the return value is the port to connect to. The lambda
    // runs for each accepted connection and returns the object that gets its callbacks; it writes
    // under m_station's lock, so readers on the test thread take that lock too.
    m_port = m_server->Listen("127.0.0.1", 0, [this](int connection, const std::string& peer) {
      std::lock_guard lock(m_station.m_lock);
      m_stationConnection = connection;
      m_peer = peer;
      return &m_station;
    });
    ASSERT_NE(m_port, 0);
  }
  // The client stops first, while m_server and m_station still exist to take the last callbacks.
  void TearDown() override {
    StopIocpClient(m_client);
    m_server.reset();
    WsUninitialize();
  }

  WsClientHandle m_client = 0;
  std::unique_ptr<tcplane::TcplaneServer> m_server;
  Recorder m_station;
  int m_stationConnection = 0;
  std::string m_peer;
  uint16_t m_port = 0;
};

TEST_F(TcplaneTest, WholeMessagesArriveInOrderAndEveryBufferComesBackOnce) {
  Recorder link;
  m_station.m_echo = true;
  int connection = WsConnect(m_client, &link, "127.0.0.1", m_port);
  ASSERT_GT(connection, 0);

  std::vector<std::vector<uint8_t>> sent;
  // The input buffer grows to whole frames and goes back to its small size between large ones.
  for (uint32_t size : {1u, 2u, 100u, 4096u, 65535u, 65536u, 3u, 1500u, 65536u, 7u}) {
    std::vector<uint8_t> content(size);
    // The pattern depends on both position and size, modulo 256: size 3 gives 3, 34, 65. Shifted
    // or mixed-up contents would show.
    for (uint32_t i = 0; i < size; ++i) content[i] = static_cast<uint8_t>(i * 31 + size);
    sent.push_back(content);
  }
  std::vector<uint8_t*> buffers;
  for (size_t i = 0; i < sent.size(); ++i) {
    buffers.push_back(Bytes(sent[i]));
    // The tag is the index of the message, so each completion can be matched to its send.
    WsSendBuffer descriptor{buffers.back(), static_cast<uint32_t>(sent[i].size()), static_cast<uint32_t>(i)};
    ASSERT_EQ(WsAsyncSend(m_client, connection, &descriptor), kWsSendAccepted);
  }
  // Each echo follows the station's own record of the message, so once all echoes are back
  // m_station.m_messages is complete as well.
  ASSERT_TRUE(link.WaitFor([&] { return link.m_messages.size() == sent.size(); }));
  EXPECT_EQ(m_station.m_messages, sent);
  EXPECT_EQ(link.m_messages, sent);
  EXPECT_TRUE(m_peer.starts_with("127.0.0.1:"));

  // Completions arrive apart from the echoes, so they get their own wait.
  ASSERT_TRUE(link.WaitFor([&] { return link.m_completions.size() == sent.size(); }));
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(link.m_completions[i].buffer, buffers[i]);
    EXPECT_EQ(link.m_completions[i].length, sent[i].size());
    EXPECT_EQ(link.m_completions[i].tag, i);
    EXPECT_EQ(link.m_completions[i].status, 0);
  }
  WsDisconnect(m_client, connection);
  WsCloseHandle(m_client, connection);
  // link is a local of the test, so its disconnect must have been delivered before the test
  // returns and destroys it.
  ASSERT_TRUE(link.WaitFor([&] { return link.m_disconnects.size() == 1; }));
  ASSERT_TRUE(m_station.WaitFor([&] { return m_station.m_disconnects.size() == 1; }));
  EXPECT_EQ(link.m_disconnects[0], connection);
}

TEST_F(TcplaneTest, RefusedSendsStayWithTheCaller) {
  Recorder link;
  int connection = WsConnect(m_client, &link, "127.0.0.1", m_port);
  ASSERT_GT(connection, 0);
  // On the stack on purpose: a refused buffer must not reach OnSendComplete, which would call free
  // on this address.
  uint8_t byte = 6;
  std::vector<uint8_t> big(kTcplaneMaxMessage + 1);
  WsSendBuffer empty{&byte, 0, 0};
  WsSendBuffer oversized{big.data(), static_cast<uint32_t>(big.size()), 0};
  WsSendBuffer null{nullptr, 1, 0};
  WsSendBuffer fine{&byte, 1, 0};
  EXPECT_EQ(WsAsyncSend(m_client, connection, &empty), kWsSendRefused);
  EXPECT_EQ(WsAsyncSend(m_client, connection, &oversized), kWsSendRefused);
  EXPECT_EQ(WsAsyncSend(m_client, connection, &null), kWsSendRefused);
  // An id that no connection has.
  EXPECT_EQ(WsAsyncSend(m_client, connection + 1000, &fine), kWsSendRefused);

  WsDisconnect(m_client, connection);
  // Refused from the disconnect on, even though the handle is closed only afterwards.
  EXPECT_EQ(WsAsyncSend(m_client, connection, &fine), kWsSendRefused);
  WsCloseHandle(m_client, connection);
  EXPECT_EQ(WsAsyncSend(m_client, connection, &fine), kWsSendRefused);
  ASSERT_TRUE(link.WaitFor([&] { return link.m_disconnects.size() == 1; }));
  EXPECT_TRUE(link.m_completions.empty());
}

TEST_F(TcplaneTest, FullQueueIsBusyAndDropReturnsEveryBufferBeforeTheDisconnect) {
  Recorder link;
  // Set before connecting, so the station's first receive already blocks.
  m_station.HoldReceives(true);
  int connection = WsConnect(m_client, &link, "127.0.0.1", m_port);
  ASSERT_GT(connection, 0);

  // The station stops reading: socket buffers fill, then the connection's queue.
  std::vector<uint8_t> chunk(60000, 0xAB);
  size_t accepted = 0;
  int result = kWsSendAccepted;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // Sends until the queue pushes back; the deadline ends the loop if that does not happen.
  while (result == kWsSendAccepted && std::chrono::steady_clock::now() < deadline) {
    uint8_t* buffer = Bytes(chunk);
    WsSendBuffer descriptor{buffer, static_cast<uint32_t>(chunk.size()), static_cast<uint32_t>(accepted)};
    result = WsAsyncSend(m_client, connection, &descriptor);
    if (result == kWsSendAccepted) {
      ++accepted;
    } else {
      // Busy, like refused, leaves the buffer with the caller.
      std::free(buffer);
    }
  }
  ASSERT_EQ(result, kWsSendBusy);
  ASSERT_GT(accepted, 2u);

  // The station drops the connection while buffers are still queued. (The kernel takes data
  // before the accept, so the accept may come late under load.)
  ASSERT_TRUE(m_station.WaitFor([&] { return m_stationConnection != 0; }));
  int stationSide;
  {
    // The hold is lifted by hand here because HoldReceives would lock m_lock a second time.
    std::lock_guard lock(m_station.m_lock);
    stationSide = m_stationConnection;
    m_station.m_holdReceives = false;
    m_station.m_changed.notify_all();
  }
  WsDisconnect(m_client, stationSide);
  WsCloseHandle(m_client, stationSide);
  ASSERT_TRUE(link.WaitFor([&] { return link.m_disconnects.size() == 1; }));
  // No further wait is needed: the disconnect has been seen, and all completions must come before
  // it.
  EXPECT_EQ(link.m_completions.size(), accepted);
  EXPECT_EQ(link.m_log.back(), "disconnect");
  // Buffers are told apart by their tags (freed addresses get reused).
  std::map<uint32_t, int> seen;
  // Tags run from 0 to accepted - 1, so as many distinct tags as accepted sends, each seen once,
  // means that no buffer was lost or returned twice.
  for (auto& completion : link.m_completions) ++seen[completion.tag];
  EXPECT_EQ(seen.size(), accepted);
  for (auto& [tag, count] : seen) EXPECT_EQ(count, 1) << tag;
  ASSERT_TRUE(m_station.WaitFor([&] { return m_station.m_disconnects.size() == 1; }));
}

// A raw peer that breaks the framing: the transport drops the connection.
TEST_F(TcplaneTest, BrokenFramingDropsTheConnection) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases = {
      {"zero length", {0, 0, 0, 0}},
      {"length above the limit", {1, 0, 1, 0}},
      {"huge length", {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // m_station lives through all cases, so each one waits for one disconnect more than before.
    size_t before;
    {
      std::lock_guard lock(m_station.m_lock);
      before = m_station.m_disconnects.size();
    }
    asio::io_context io;
    tcp::socket raw(io);
    raw.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), m_port));
    // One good message first, then the bad header.
    std::vector<uint8_t> good = {1, 0, 0, 0, 42};
    // Good frame and bad header go out in one write; the message ahead of the break must still be
    // delivered.
    good.insert(good.end(), c.bytes.begin(), c.bytes.end());
    asio::write(raw, asio::buffer(good));
    ASSERT_TRUE(m_station.WaitFor([&] { return m_station.m_disconnects.size() == before + 1; }));
    EXPECT_EQ(m_station.m_messages.back(), std::vector<uint8_t>{42});
    uint8_t sink[16];
    boost::system::error_code error;
    raw.read_some(asio::buffer(sink), error);
    // The peer sees an orderly end, not a reset.
    EXPECT_EQ(error, asio::error::eof);
  }

  // The client side applies the same rule to what a station sends.
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Recorder link;
  int connection = WsConnect(m_client, &link, "127.0.0.1", acceptor.local_endpoint().port());
  ASSERT_GT(connection, 0);
  tcp::socket peer = acceptor.accept();
  // A frame with {6, 6}, then a header with length zero.
  std::vector<uint8_t> bad = {2, 0, 0, 0, 6, 6, 0, 0, 0, 0};
  asio::write(peer, asio::buffer(bad));
  ASSERT_TRUE(link.WaitFor([&] { return link.m_disconnects.size() == 1; }));
  EXPECT_EQ(link.m_messages, (std::vector<std::vector<uint8_t>>{{6, 6}}));
  WsCloseHandle(m_client, connection);
}

TEST_F(TcplaneTest, BytesTricklingInStillMakeWholeMessages) {
  asio::io_context io;
  tcp::socket raw(io);
  raw.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), m_port));
  // Without Nagle's algorithm the single bytes are not gathered into larger segments, so headers
  // too arrive in pieces. The 12 bytes hold two frames of 7 and 5.
  raw.set_option(tcp::no_delay(true));
  std::vector<uint8_t> stream = {3, 0, 0, 0, 'a', 'b', 'c', 1, 0, 0, 0, 'd'};
  for (uint8_t byte : stream) asio::write(raw, asio::buffer(&byte, 1));
  ASSERT_TRUE(m_station.WaitFor([&] { return m_station.m_messages.size() == 2; }));
  EXPECT_EQ(m_station.m_messages[0], (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(m_station.m_messages[1], (std::vector<uint8_t>{'d'}));
}

TEST_F(TcplaneTest, ConnectFailuresGiveZeroAndTheirReason) {
  Recorder link;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The port was just in use by this acceptor; once it is closed nobody listens there and a
  // connect is refused.
  uint16_t closedPort = acceptor.local_endpoint().port();
  acceptor.close();
  struct Case {
    const char* host;
    uint16_t port;
    CLinkCallBack* callback;
    int error;
  } cases[] = {
      {"127.0.0.1", closedPort, &link, ECONNREFUSED},
      {"", m_port, &link, EINVAL},
      {"127.0.0.1", 0, &link, EINVAL},
      {"127.0.0.1", m_port, nullptr, EINVAL},
      {"no such host.invalid", m_port, &link, kWsErrorHostNotFound},
  };
  auto start = std::chrono::steady_clock::now();
  for (const Case& c : cases) {
    EXPECT_EQ(WsConnect(m_client, c.callback, c.host, c.port), 0) << c.host << ":" << c.port;
    EXPECT_EQ(WsGetLastError(), c.error) << c.host << ":" << c.port;
  }
  // The five failures together must fit into one connect timeout plus two seconds, so they cannot
  // each wait it out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kTcplaneConnectTimeoutMs + 2000));
  // A connect that failed makes no callbacks.
  EXPECT_TRUE(link.m_disconnects.empty());
  int connection = WsConnect(m_client, &link, "127.0.0.1", m_port);
  ASSERT_GT(connection, 0);
  // A successful connect clears the error left by the failures before it.
  EXPECT_EQ(WsGetLastError(), 0);
  WsCloseHandle(m_client, connection);
  ASSERT_TRUE(link.WaitFor([&] { return link.m_disconnects.size() == 1; }));
}

// What a raw peer reads until the connection ends, as whole messages, and how it ended.
struct PeerStream {
  std::vector<std::vector<uint8_t>> messages;
  size_t partialBytes = 0;  // after the last whole message
  boost::system::error_code end;
};

PeerStream ReadToEnd(tcp::socket& peer) {
  // A transport that never ends the connection fails the test instead of hanging it.
  timeval limit{10, 0};
  ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::vector<uint8_t> bytes;
  PeerStream stream;
  uint8_t chunk[4096];
  for (;;) {
    size_t count = peer.read_some(asio::buffer(chunk), stream.end);
    // An orderly end and a reset both leave the loop; stream.end tells the caller which it was.
    if (stream.end) break;
    bytes.insert(bytes.end(), chunk, chunk + count);
  }
  std::vector<std::span<const uint8_t>> found;
  // What follows the last whole frame. A stream that stops 10 bytes into a frame of 1004 leaves 10
  // here.
  stream.partialBytes = bytes.size() - tcplane::ScanFrames(bytes, found).consumed;
  for (auto message : found) stream.messages.emplace_back(message.begin(), message.end());
  return stream;
}

// The closing side has input it never read and its last messages still wait in its kernel
// (the peer's receive window is full): the peer, reading late, still gets every message whose
// send completed, then an orderly end.
TEST_F(TcplaneTest, ClosingSendsWhatCompletedThoughInputWasLeftUnread) {
  WsSetCloseWait(m_client, 100);
  asio::io_context io;
  // Opened step by step, because the buffer size has to be set before the socket listens.
  tcp::acceptor acceptor(io);
  acceptor.open(tcp::v4());
  // Inherited by the accepted socket: a small window, so that most of what the link sends stays
  // on its side until the peer reads.
  acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
  acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acceptor.listen();
  Recorder link;
  link.HoldReceives(true);
  int connection = WsConnect(m_client, &link, "127.0.0.1", acceptor.local_endpoint().port());
  ASSERT_GT(connection, 0);
  tcp::socket peer = acceptor.accept();

  // The first message is held in OnReceive, so the transport reads no further: the second one
  // stays unread in the link's socket.
  asio::write(peer, asio::buffer(std::vector<uint8_t>{1, 0, 0, 0, 6}));
  // Makes sure that the first message is already in the callback; written earlier, the second
  // could be read along with it.
  ASSERT_TRUE(link.WaitFor([&] { return link.m_receiving == 1; }));
  asio::write(peer, asio::buffer(std::vector<uint8_t>{1, 0, 0, 0, 6}));

  std::vector<std::vector<uint8_t>> sent;
  for (uint32_t i = 0; i < 12; ++i) {
    // Twelve frames of 1004 bytes make 12048, well over the 4096 asked for the peer's receive
    // buffer.
    sent.emplace_back(1000, static_cast<uint8_t>(i));
    WsSendBuffer descriptor{Bytes(sent.back()), 1000, i};
    ASSERT_EQ(WsAsyncSend(m_client, connection, &descriptor), kWsSendAccepted);
  }
  ASSERT_TRUE(link.WaitFor([&] { return link.m_completions.size() == sent.size(); }));
  // Status 0 is reported although the peer has read nothing yet: a completion means that the
  // kernel took the data, not that the peer has it.
  for (const auto& completion : link.m_completions) EXPECT_EQ(completion.status, 0) << completion.tag;

  WsDisconnect(m_client, connection);
  WsCloseHandle(m_client, connection);
  // Disconnect and close are called while OnReceive is still held, so neither may wait for it. The
  // disconnect callback can follow once the hold is lifted.
  link.HoldReceives(false);
  // The peer neither reads nor closes: the link ends after its bounded wait all the same.
  ASSERT_TRUE(link.WaitFor([&] { return link.m_disconnects.size() == 1; }));

  PeerStream stream = ReadToEnd(peer);
  ASSERT_EQ(stream.messages.size(), sent.size());
  EXPECT_TRUE(stream.messages == sent);
  EXPECT_EQ(stream.partialBytes, 0u);
  // Closing a TCP socket that holds unread input normally sends a reset, which can cost the peer
  // data still on its way. The end of file shows that this did not happen.
  EXPECT_EQ(stream.end, asio::error::eof) << stream.end.message();
}

// The close wait is a bound, not a delay: an orderly close ends as soon as the peer closes its
// side, and an abort ends at once while the peer holds on.
TEST_F(TcplaneTest, CloseEndsWithThePeerAndAbortEndsAtOnce) {
  // So long a bound cannot be what ends the connection within the ten seconds that WaitFor allows.
  WsSetCloseWait(m_client, 60000);
  for (bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "abort" : "orderly close");
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    Recorder link;
    int connection = WsConnect(m_client, &link, "127.0.0.1", acceptor.local_endpoint().port());
    ASSERT_GT(connection, 0);
    tcp::socket peer = acceptor.accept();
    if (abort) {
      // The peer stays open and reads nothing until the end of this round, so only the abort
      // itself can bring the disconnect.
      EXPECT_EQ(WsAbortConnection(m_client, connection), 0);
    } else {
      EXPECT_EQ(WsDisconnect(m_client, connection), 0);
      // The link sends its end first; the peer reads it and then closes, which lets the link
      // finish.
      EXPECT_EQ(ReadToEnd(peer).end, asio::error::eof);
      peer.close();
    }
    ASSERT_TRUE(link.WaitFor([&] { return link.m_disconnects.size() == 1; }));
    // The handle outlives the disconnect and still has to be closed; an unknown id gives -1, as
    // checked below.
    EXPECT_EQ(WsCloseHandle(m_client, connection), 0);
  }
  EXPECT_EQ(WsAbortConnection(m_client, 999999), -1);
}

// A peer sends its last message and resets the connection while the receiver is busy: the
// receiver's next send fails, and the message waiting in its socket still arrives.
TEST_F(TcplaneTest, AFailedSendStillDeliversWhatThePeerSentBeforeItWent) {
  m_station.HoldReceives(true);
  asio::io_context io;
  tcp::socket peer(io);
  peer.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), m_port));
  asio::write(peer, asio::buffer(std::vector<uint8_t>{1, 0, 0, 0, 1}));
  // With the first message held, the next one stays in the station's socket while the peer goes
  // away.
  ASSERT_TRUE(m_station.WaitFor([&] { return m_station.m_receiving == 1; }));
  asio::write(peer, asio::buffer(std::vector<uint8_t>{1, 0, 0, 0, 3}));
  // Linger with zero time makes close send a reset instead of an orderly end.
  peer.set_option(asio::socket_base::linger(true, 0));
  peer.close();

  int stationSide;
  {
    std::lock_guard lock(m_station.m_lock);
    stationSide = m_stationConnection;
  }
  // Sends succeed until the reset has arrived.
  auto failed = [&] {
    return std::any_of(m_station.m_completions.begin(), m_station.m_completions.end(),
                       [](const Recorder::Completion& completion) { return completion.status != 0; });
  };
  auto deadline = std::chrono::steady_clock::now() + 10s;
  bool sendFailed = false;
  while (!sendFailed && std::chrono::steady_clock::now() < deadline) {
    size_t before;
    {
      std::lock_guard lock(m_station.m_lock);
      before = m_station.m_completions.size();
    }
    WsSendBuffer descriptor{Bytes({6}), 1, 0};
    // A refusal ends the loop with sendFailed still false, so the test needs the failure to show
    // up first as a completion with a nonzero status.
    if (WsAsyncSend(m_client, stationSide, &descriptor) != kWsSendAccepted) {
      std::free(descriptor.pBuffer);
      break;
    }
    // One send at a time: its completion is awaited before its status is looked at.
    ASSERT_TRUE(m_station.WaitFor([&] { return m_station.m_completions.size() > before; }));
    std::lock_guard lock(m_station.m_lock);
    sendFailed = failed();
  }
  ASSERT_TRUE(sendFailed);

  m_station.HoldReceives(false);
  ASSERT_TRUE(m_station.WaitFor([&] { return m_station.m_disconnects.size() == 1; }));
  // {1} was held in the callback and {3} was still unread when the send failed; both arrive, in
  // order, before the disconnect.
  EXPECT_EQ(m_station.m_messages, (std::vector<std::vector<uint8_t>>{{1}, {3}}));
}

// Does without the fixture because stopping the client and shutting the library down are
// themselves under test.
TEST(TcplaneLifecycle, StopClosesOpenConnectionsAndDeliversTheirLastCallbacks) {
  ASSERT_TRUE(WsInitialize(0));
  WsClientHandle client = StartIocpClient();
  ASSERT_NE(client, 0u);
  Recorder station;
  tcplane::TcplaneServer server(client);
  int accepted = 0;
  uint16_t port = server.Listen("127.0.0.1", 0, [&](int, const std::string&) {
    // The count is changed under station's lock and signalled, so the WaitFor below can watch it.
    std::lock_guard lock(station.m_lock);
    ++accepted;
    station.m_changed.notify_all();
    return &station;
  });
  ASSERT_NE(port, 0);
  Recorder link;
  std::vector<int> connections;
  for (int i = 0; i < 3; ++i) {
    int connection = WsConnect(client, &link, "127.0.0.1", port);
    ASSERT_GT(connection, 0);
    // Connections open at the same time have different ids.
    for (int c : connections) EXPECT_NE(c, connection);
    connections.push_back(connection);
  }
  // A connect completes before the other side's accept runs; wait for all three.
  ASSERT_TRUE(station.WaitFor([&] { return accepted == 3; }));
  // Returns only after the last callbacks: the counts are read right after it, without a wait.
  // Three connections with two ends each give three disconnects per Recorder.
  StopIocpClient(client);
  EXPECT_EQ(link.m_disconnects.size(), 3u);
  EXPECT_EQ(station.m_disconnects.size(), 3u);
  WsUninitialize();
  // After the library is shut down, starting a client gives 0 instead of a handle.
  EXPECT_EQ(StartIocpClient(), 0u);
}

}  // namespace
