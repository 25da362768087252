/*
 * Checks that window messages posted to an endpoint reach its handler, in order, and that unfit
 * posts do not. An endpoint is found by title with FindWindow or addressed by handle with
 * PostMessage; an Inbox supplies the handler and lets the test thread wait for what arrives. The
 * fixture sets a fresh QB_NAMESPACE before each of its tests, as titles and handles are looked up
 * within it. Forked children stand in for other processes and users, and ConnectRaw sends bytes
 * that PostMessage would not.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/window_message.h"
#include "platform/window_message_record.h"
#include "tests/support/fork_child.h"

using platform::FindWindow;
using platform::MessageEndpoint;
using platform::PostMessage;
using platform::WindowMessage;
using testsupport::ChildSucceeded;
using testsupport::ForkChild;

namespace {

// EXPECT_EQ would not find this operator, as it searches the namespace of WindowMessage, so the
// tests write EXPECT_TRUE(a == b).
bool operator==(const WindowMessage& a, const WindowMessage& b) {
  return a.message == b.message && a.wParam == b.wParam && a.lParam == b.lParam;
}

// Collects what an endpoint's handler receives and lets the test wait for it.
class Inbox {
 public:
  // The handler keeps a pointer to this inbox and runs on the endpoint's thread, so the inbox must
  // be declared before the endpoint and outlive it.
  MessageEndpoint::Handler Handler() {
    return [this](const WindowMessage& message) {
      std::lock_guard lock(m_lock);
      m_messages.push_back(message);
      m_threads.insert(std::this_thread::get_id());
      m_changed.notify_all();
    };
  }

  // The first count messages, or fewer when they do not arrive within five seconds.
  std::vector<WindowMessage> WaitFor(std::size_t count) {
    std::unique_lock lock(m_lock);
    m_changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_messages.size() >= count; });
    return m_messages;
  }

  std::set<std::thread::id> Threads() {
    std::lock_guard lock(m_lock);
    return m_threads;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<WindowMessage> m_messages;  // guarded by m_lock
  std::set<std::thread::id> m_threads;    // guarded by m_lock
};

class WindowMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates parallel runs, the counter the tests within one run.
    static int counter = 0;
    std::string ns = "wmtest-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    ::setenv("QB_NAMESPACE", ns.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("QB_NAMESPACE"); }
};

// A raw client of an endpoint's socket, for what PostMessage itself never sends.
int ConnectRaw(uint64_t handle) {
  std::string name = platform::WindowHandleSocketName(static_cast<uint32_t>(handle));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The first byte of sun_path stays zero, which puts the name in Linux's abstract socket space,
  // with no file behind it.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  // Every byte counted here belongs to an abstract name, trailing zeros included, so the length
  // must stop right after it.
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(WindowMessageRecord, RoundTripsAndRejectsAnythingElse) {
  WindowMessage message{0x7E8, 0xFFFFFFFFFFFFFFFFull, -2};
  auto record = platform::EncodeWindowMessage(message);
  EXPECT_EQ(record[0], 'Q');
  // The message number begins at byte 4, lowest byte first, so 0x7E8 is stored as E8 07.
  EXPECT_EQ(record[4], 0xE8);
  EXPECT_EQ(record[5], 0x07);
  auto decoded = platform::DecodeWindowMessage(record);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(*decoded == message);

  std::vector<uint8_t> longer(record.begin(), record.end());
  longer.push_back(0);
  std::vector<uint8_t> badTag(record.begin(), record.end());
  // Flips one bit, turning the leading Q into P, while the length stays right.
  badTag[0] ^= 1;
  EXPECT_FALSE(platform::DecodeWindowMessage(std::span(record).first(23)));
  EXPECT_FALSE(platform::DecodeWindowMessage(longer));
  EXPECT_FALSE(platform::DecodeWindowMessage(badTag));
  EXPECT_FALSE(platform::DecodeWindowMessage({}));

  EXPECT_EQ(platform::DecodeWindowHandleReply(platform::EncodeWindowHandleReply(123456)), 123456u);
  EXPECT_FALSE(platform::DecodeWindowHandleReply(platform::EncodeWindowHandleReply(0)));
  EXPECT_FALSE(platform::DecodeWindowHandleReply(std::span(record).first(8)));
}

TEST_F(WindowMessageTest, PostsAcrossProcessesInOrderOnTheEndpointThread) {
  Inbox inbox;
  auto endpoint = MessageEndpoint::Create("ZEL Bridge", inbox.Handler());
  ASSERT_TRUE(endpoint);
  const uint64_t handle = endpoint->Handle();
  const std::vector<WindowMessage> sent = {
      {0x7E8, 0x101, 0}, {0x7E8, 0x221, -1}, {platform::WM_SYSCOMMAND, platform::SC_HOTKEY, 0x7FFF}};

  // The child answers with a bool because an EXPECT failing in a forked process would not fail the
  // parent's test.
  pid_t child = ForkChild([&] {
    // Titles match without regard to case, as on Windows.
    auto found = FindWindow("zel BRIDGE");
    if (!found || *found != handle) return false;
    for (const WindowMessage& message : sent) {
      if (!PostMessage(*found, message)) return false;
    }
    return true;
  });
  EXPECT_TRUE(ChildSucceeded(child));

  auto received = inbox.WaitFor(sent.size());
  ASSERT_EQ(received.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(received[i] == sent[i]) << i;
  auto threads = inbox.Threads();
  // One thread, and not the test's own: the endpoint calls its handler from a thread of its own.
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

TEST_F(WindowMessageTest, ALongNamespaceStillFindsAndPosts) {
  // Longer than the 108 bytes a Linux socket address has for its name, so the namespace cannot
  // appear there in full.
  std::string ns(200, 'n');
  ns += std::to_string(::getpid());
  ::setenv("QB_NAMESPACE", ns.c_str(), 1);
  std::string other = ns;
  other[5] = 'm';  // same length, differs early: must not share the endpoint's names

  Inbox inbox;
  auto endpoint = MessageEndpoint::Create("ZEL Bridge", inbox.Handler());
  ASSERT_TRUE(endpoint);
  auto found = FindWindow("ZEL Bridge");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, endpoint->Handle());
  ASSERT_TRUE(PostMessage(endpoint->Handle(), WindowMessage{0x7E8, 0x200, 0}));
  EXPECT_EQ(inbox.WaitFor(1).size(), 1u);

  ::setenv("QB_NAMESPACE", other.c_str(), 1);
  // The endpoint is still alive; under the other namespace neither its title nor its handle may
  // reach it.
  EXPECT_FALSE(FindWindow("ZEL Bridge"));
  EXPECT_FALSE(PostMessage(endpoint->Handle(), WindowMessage{0x7E8, 0x200, 0}));
}

TEST_F(WindowMessageTest, HandlesAreNonZeroDistinctAndFitInto32Bits) {
  Inbox inbox;
  // All eight stay open together, so a repeated handle would be a real clash.
  std::vector<std::unique_ptr<MessageEndpoint>> endpoints;
  std::set<uint64_t> handles;
  for (int i = 0; i < 8; ++i) {
    endpoints.push_back(MessageEndpoint::Create("", inbox.Handler()));
    ASSERT_TRUE(endpoints.back());
    uint64_t handle = endpoints.back()->Handle();
    EXPECT_NE(handle, 0u);
    EXPECT_LE(handle, 0x7FFFFFFFu);
    handles.insert(handle);
  }
  EXPECT_EQ(handles.size(), endpoints.size());
  // An endpoint without a title is reachable by its handle only.
  EXPECT_FALSE(FindWindow(""));
  EXPECT_TRUE(PostMessage(endpoints[3]->Handle(), {1, 2, 3}));
  EXPECT_EQ(inbox.WaitFor(1).size(), 1u);
}

TEST_F(WindowMessageTest, SecondEndpointWithTheSameTitleLeavesTheFirstFindable) {
  Inbox inbox;
  auto first = MessageEndpoint::Create("Same", inbox.Handler());
  auto second = MessageEndpoint::Create("Same", inbox.Handler());
  ASSERT_TRUE(first && second);
  // The title stays with the endpoint that took it first; the second is still created and answers
  // to its handle.
  EXPECT_EQ(FindWindow("Same"), first->Handle());
  EXPECT_TRUE(PostMessage(second->Handle(), {7, 0, 0}));
  EXPECT_EQ(inbox.WaitFor(1).size(), 1u);
}

TEST_F(WindowMessageTest, PostToAVanishedOrUnknownHandleFails) {
  Inbox inbox;
  auto endpoint = MessageEndpoint::Create("Gone", inbox.Handler());
  ASSERT_TRUE(endpoint);
  uint64_t handle = endpoint->Handle();
  endpoint.reset();
  EXPECT_FALSE(PostMessage(handle, {0x7E8, 0x100, 0}));
  EXPECT_FALSE(FindWindow("Gone"));
  EXPECT_FALSE(PostMessage(0, {0x7E8, 0x100, 0}));
  // This handle needs 33 bits; cut to 32 it would turn into 0.
  EXPECT_FALSE(PostMessage(0x100000000ull, {0x7E8, 0x100, 0}));
}

TEST_F(WindowMessageTest, MalformedAndSilentPostersAreDroppedWithoutStoppingOthers) {
  Inbox inbox;
  auto endpoint = MessageEndpoint::Create("", inbox.Handler());
  ASSERT_TRUE(endpoint);
  const uint64_t handle = endpoint->Handle();

  int silent = ConnectRaw(handle);  // connects and never sends
  ASSERT_GE(silent, 0);
  // One record is cut to 10 bytes, the other has 8 zero bytes after a whole record, so both begin
  // like a valid one and just the length is wrong.
  for (std::size_t size : {std::size_t{10}, platform::kWindowMessageRecordSize + 8}) {
    int fd = ConnectRaw(handle);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> bytes(size, 0);
    auto record = platform::EncodeWindowMessage({9, 9, 9});
    std::copy_n(record.begin(), std::min(size, record.size()), bytes.begin());
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(size));
    uint8_t answer = 0;
    // A return of 0 is the peer's orderly close; an acceptance byte would give 1.
    EXPECT_EQ(::recv(fd, &answer, 1, 0), 0) << size;  // closed without acceptance
    ::close(fd);
  }

  // The silent poster still holds its connection; a real post goes through regardless.
  WindowMessage good{0x7E8, 0x102, 0};
  EXPECT_TRUE(PostMessage(handle, good));
  // A malformed record that slipped through would sit ahead of the good one here.
  auto received = inbox.WaitFor(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0] == good);
  ::close(silent);
}

TEST_F(WindowMessageTest, OnlyTheSameUserOrRootMayPost) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to post as another user";
  constexpr uid_t kNobody = 65534;
  // The group changes first, since after setuid the process may no longer change it.
  auto becomeNobody = [] { return ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0; };

  // Root posts to an endpoint of another user. The child makes its endpoint before this
  // process starts any thread and reports its handle through a pipe.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  pid_t owner = ForkChild([&] {
    ::close(pipeFds[0]);
    if (!becomeNobody()) return false;
    Inbox inbox;
    auto endpoint = MessageEndpoint::Create("", inbox.Handler());
    uint64_t handle = endpoint ? endpoint->Handle() : 0;
    // Written even when it is 0, so the parent's read ends either way.
    if (::write(pipeFds[1], &handle, sizeof(handle)) != sizeof(handle) || handle == 0) return false;
    ::close(pipeFds[1]);
    // Waiting here keeps the endpoint alive until root's message has come or five seconds have
    // passed.
    return inbox.WaitFor(1).size() == 1;
  });
  ::close(pipeFds[1]);
  uint64_t ownerHandle = 0;
  // Blocks until the child has written its handle. This process closed its own writing end, so a
  // child that dies early gives a short read and not a hang.
  ASSERT_EQ(::read(pipeFds[0], &ownerHandle, sizeof(ownerHandle)),
            static_cast<ssize_t>(sizeof(ownerHandle)));
  ::close(pipeFds[0]);
  EXPECT_TRUE(PostMessage(ownerHandle, {0x7E8, 0x221, 0}));
  EXPECT_TRUE(ChildSucceeded(owner));

  // Another user posting to root's endpoint is refused and traced.
  testing::internal::CaptureStderr();
  Inbox inbox;
  auto endpoint = MessageEndpoint::Create("Root Window", inbox.Handler());
  ASSERT_TRUE(endpoint);
  const uint64_t handle = endpoint->Handle();
  pid_t intruder = ForkChild([&] {
    return becomeNobody() && !PostMessage(handle, {0x7E8, 0x200, 0}) &&
           !FindWindow("Root Window");
  });
  EXPECT_TRUE(ChildSucceeded(intruder));

  // The intruder's calls return only once the endpoint has refused them, so the trace is out.
  WindowMessage own{0x7E8, 0x100, 0};
  EXPECT_TRUE(PostMessage(handle, own));
  // The refused message was sent earlier, so it would come first if it had been let in.
  auto received = inbox.WaitFor(1);
  std::string trace = testing::internal::GetCapturedStderr();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0] == own);
  EXPECT_NE(trace.find("refused a connection from uid 65534"), std::string::npos) << trace;
}

}  // namespace
