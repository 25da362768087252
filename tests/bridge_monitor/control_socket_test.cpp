// The control socket: its name, its requests, who may use it, and a real exchange on a Unix
// socket in a private folder, including the bounds a peer cannot pass.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>

#include "bridge/monitor/control_server.h"
#include "bridge/monitor/peer_access.h"
#include "platform/unique_fd.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using monitor::AskResult;
using monitor::ControlRequest;

TEST(ControlSocket, NamedAfterTheNamespaceWithinTheDataFolder) {
  EXPECT_EQ(monitor::ControlSocketPath("/var/lib/Quenbrook", ""), "/var/lib/Quenbrook/zelbridge.sock");
  const auto a = monitor::ControlSocketPath("/d", "test.1.");
  const auto b = monitor::ControlSocketPath("/d", "test.2.");
  EXPECT_NE(a, b);
  EXPECT_EQ(a, monitor::ControlSocketPath("/d", "test.1."));
  EXPECT_EQ(a.parent_path(), "/d");
  // However long or strange the namespace, the name stays short and plain.
  const auto strange = monitor::ControlSocketPath("/d", std::string(500, '/') + "\n..");
  EXPECT_EQ(strange.filename().string().size(), std::string("zelbridge-0123456789abcdef.sock").size());
}

TEST(ControlSocket, RequestsAreParsedWithinBounds) {
  const ControlRequest request{"status", {"cam 1", "Kamera \"Süd\""}, "table"};
  const std::optional<ControlRequest> back = monitor::ParseRequest(monitor::RequestLine(request));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->command, "status");
  EXPECT_EQ(back->links, request.links);
  EXPECT_EQ(back->form, "table");

  std::string deep = "{\"command\":\"status\",\"links\":";
  for (int i = 0; i < 100; ++i) deep += "[";
  const std::string cases[] = {
      "",
      "status",
      "[]",
      R"({"links":[]})",
      R"({"command":7})",
      R"({"command":"status","links":"cam-1"})",
      R"({"command":"status","links":[7]})",
      R"({"command":"status","form":["table"]})",
      deep,
      "{\"command\":\"" + std::string(monitor::kMaxRequestBytes, 'x') + "\"}",
  };
  for (const std::string& line : cases) EXPECT_FALSE(monitor::ParseRequest(line)) << line.substr(0, 80);
}

TEST(PeerAccess, RootTheOwnerAndTheGroupOnly) {
  const auto groups = [](uid_t uid, gid_t primary) -> std::vector<gid_t> {
    if (uid == 2001) return {primary, 500};  // a member of the bridge's group by a supplementary group
    return {primary};
  };
  struct Case {
    monitor::PeerCredentials peer;
    bool may;
  };
  const Case cases[] = {
      {{0, 0}, true},        // root
      {{1000, 1000}, true},  // the bridge's own user
      {{1500, 500}, true},   // primary group is the bridge's
      {{2001, 2001}, true},  // supplementary member
      {{2002, 2002}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(monitor::PeerMayAsk(c.peer, 1000, 500, groups), c.may) << c.peer.uid;
  }
}

class ControlServerTest : public ::testing::Test {
 protected:
  std::filesystem::path Socket() const { return m_folder / "zelbridge-test.sock"; }
  void Start(monitor::GroupsOf groupsOf = monitor::SystemGroupsOf) {
    std::string error;
    m_server = monitor::ControlServer::Start(
        Socket(),
        [this](const ControlRequest& request) {
          ++m_handled;
          std::string answer = "{\"command\": \"" + request.command + "\", \"links\": " +
                               std::to_string(request.links.size()) + "}\n";
          return answer;
        },
        error, std::move(groupsOf));
    ASSERT_TRUE(m_server) << error;
  }
  platform::UniqueFd Connect() const {
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, Socket().c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    return fd;
  }

  testsupport::TempFolder m_folder;
  std::atomic<int> m_handled{0};
  std::unique_ptr<monitor::ControlServer> m_server;
};

TEST_F(ControlServerTest, AnswersARequestAndLeavesNoSocketBehind) {
  Start();
  struct stat info {};
  ASSERT_EQ(::lstat(Socket().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0660u);  // owner and group only

  std::string answer;
  ASSERT_EQ(monitor::AskBridge(Socket(), {"status", {"a", "b"}, {}}, answer), AskResult::kAnswered);
  EXPECT_EQ(answer, "{\"command\": \"status\", \"links\": 2}\n");
  m_server.reset();
  EXPECT_FALSE(std::filesystem::exists(Socket()));
  EXPECT_EQ(monitor::AskBridge(Socket(), {"status", {}, {}}, answer), AskResult::kNoBridge);
}

TEST_F(ControlServerTest, AnOldSocketIsReplacedAnythingElseIsLeftAlone) {
  Start();
  m_server.reset();
  // A socket file left by a bridge that was killed: nobody holds it.
  platform::UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, Socket().c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(stale.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  stale = platform::UniqueFd();
  std::string answer;
  EXPECT_EQ(monitor::AskBridge(Socket(), {"status", {}, {}}, answer), AskResult::kNoBridge);
  Start();
  EXPECT_EQ(monitor::AskBridge(Socket(), {"status", {}, {}}, answer), AskResult::kAnswered);
  m_server.reset();

  // A path a socket cannot have is said, not thrown.
  const std::filesystem::path tooLong = m_folder.Path() / std::string(120, 's');
  std::string longError;
  EXPECT_FALSE(monitor::ControlServer::Start(tooLong, [](const ControlRequest&) { return std::string(); }, longError));
  EXPECT_NE(longError.find("longer than a socket's 107 bytes"), std::string::npos) << longError;

  std::ofstream(Socket()) << "not a socket";
  std::string error;
  EXPECT_FALSE(monitor::ControlServer::Start(Socket(), [](const ControlRequest&) { return std::string(); }, error));
  EXPECT_NE(error.find("not a socket"), std::string::npos) << error;
  EXPECT_TRUE(std::filesystem::is_regular_file(Socket()));
}

// Another user, not in the bridge's group, is refused twice over: by the socket's mode, and,
// where the mode lets it through, by the peer check. Needs root to become that user.
TEST_F(ControlServerTest, AStrangerIsRefusedByModeAndByCredentials) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Start([](uid_t, gid_t primary) { return std::vector<gid_t>{primary}; });
  constexpr uid_t kStranger = 65534;  // nobody
  auto askAsStranger = [&] {
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(kStranger) != 0 || ::setgroups(0, nullptr) != 0 || ::setuid(kStranger) != 0) ::_exit(90);
      std::string answer;
      ::_exit(static_cast<int>(monitor::AskBridge(Socket(), {"status", {}, {}}, answer, 5s)));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(askAsStranger(), static_cast<int>(AskResult::kRefused));  // the folder and the mode
  std::filesystem::permissions(m_folder.Path(), std::filesystem::perms::all);
  std::filesystem::permissions(Socket(), std::filesystem::perms::all);
  EXPECT_EQ(askAsStranger(), static_cast<int>(AskResult::kRefused));  // the peer check
  EXPECT_EQ(m_handled.load(), 0);
  std::string answer;
  EXPECT_EQ(monitor::AskBridge(Socket(), {"status", {}, {}}, answer), AskResult::kAnswered);  // the owner
}

TEST_F(ControlServerTest, BadOrOversizedRequestsEndWithoutHarmAndOthersAreServed) {
  Start();
  // Not JSON: an error answer.
  {
    platform::UniqueFd fd = Connect();
    const std::string line = "hello\n";
    ASSERT_EQ(::send(fd.Get(), line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    char buffer[256] = {};
    const ssize_t n = ::recv(fd.Get(), buffer, sizeof(buffer) - 1, 0);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(buffer).find("\"error\""), std::string::npos) << buffer;
  }
  // A line past the bound: closed without an answer, and the handler never ran.
  {
    platform::UniqueFd fd = Connect();
    const std::string flood(monitor::kMaxRequestBytes + 1024, 'x');
    size_t sent = 0;
    while (sent < flood.size()) {
      const ssize_t n = ::send(fd.Get(), flood.data() + sent, flood.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    char buffer[16];
    EXPECT_LE(::recv(fd.Get(), buffer, sizeof(buffer), 0), 0);
  }
  // A peer that says nothing holds one of the slots only; the others are answered meanwhile.
  platform::UniqueFd silent = Connect();
  std::string answer;
  EXPECT_EQ(monitor::AskBridge(Socket(), {"status", {}, {}}, answer, 5s), AskResult::kAnswered);
  EXPECT_EQ(m_handled.load(), 1);
}

}  // namespace
