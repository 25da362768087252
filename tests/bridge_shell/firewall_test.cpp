// The firewall rule: what is read from ufw and nftables, the planned change, and the nftables
// rule applied for real inside a network namespace of the test's own.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <nftables/libnftables.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "bridge/shell/firewall_rule.h"

namespace {

// The comment has to match as a whole: port 8080 with QB-ZEL-other is left out, and so is port 22,
// which has none. The v6 line for 24000 adds no second entry, so the result is one port.
TEST(FirewallTest, ReadsUfwStatus) {
  const UfwStatus active = ParseUfwStatus(
      "Status: active\n\n"
      "To                         Action      From\n"
      "--                         ------      ----\n"
      "22/tcp                     ALLOW       Anywhere\n"
      "24000/tcp                  ALLOW       Anywhere                   # QB-ZEL\n"
      "8080/tcp                   ALLOW       Anywhere                   # QB-ZEL-other\n"
      "24000/tcp (v6)             ALLOW       Anywhere (v6)              # QB-ZEL\n");
  EXPECT_TRUE(active.active);
  EXPECT_EQ(active.rulePorts, std::vector<std::string>{"24000/tcp"});

  const UfwStatus inactive = ParseUfwStatus("Status: inactive\n");
  EXPECT_FALSE(inactive.active);
  EXPECT_TRUE(inactive.rulePorts.empty());
}

// The chain entries are written as nft lists them in JSON. This one and the next are filter chains
// on the input hook, in different tables and families; the two after them are not, and a plan must
// leave those alone.
constexpr char kInputChain[] =
    R"({"chain":{"family":"inet","table":"filter","name":"input","handle":1,"type":"filter","hook":"input","prio":0,"policy":"drop"}})";
constexpr char kOtherInputChain[] =
    R"({"chain":{"family":"ip","table":"other","name":"in2","handle":1,"type":"filter","hook":"input","prio":10,"policy":"accept"}})";
constexpr char kNatChain[] =
    R"({"chain":{"family":"ip","table":"nat","name":"pre","handle":1,"type":"nat","hook":"prerouting","prio":-100}})";
constexpr char kOutputChain[] =
    R"({"chain":{"family":"inet","table":"filter","name":"output","handle":3,"type":"filter","hook":"output","prio":0}})";

// Builds a rule in the inet filter input chain that accepts TCP to the port. The handle is the
// number by which nft deletes a rule, so the tests look for it in the plan.
std::string Rule(int handle, int port, const char* comment = "QB-ZEL") {
  return R"({"rule":{"family":"inet","table":"filter","chain":"input","handle":)" + std::to_string(handle) +
         R"(,"comment":")" + comment +
         R"(","expr":[{"match":{"op":"==","left":{"payload":{"protocol":"tcp","field":"dport"}},"right":)" +
         std::to_string(port) + R"(}},{"accept":null}]}})";
}

std::string Ruleset(std::initializer_list<std::string> entries) {
  std::string text = R"({"nftables":[{"metainfo":{"json_schema_version":1}})";
  // The comma goes before each entry because the metainfo object always comes first; with no
  // entries the text is still valid JSON.
  for (const auto& entry : entries) text += "," + entry;
  return text + "]}";
}

// Looks for pieces of the batch instead of comparing it whole, so the order of JSON keys does not
// matter. An empty plan must have neither a batch to run nor a change to report.
TEST(FirewallTest, PlansTheNftablesChange) {
  struct Case {
    const char* what;
    std::string ruleset;
    std::vector<std::string> present;  // pieces the plan must hold
    bool empty;
  };
  // Text that cannot be read gives an empty plan, as does a list with no input chain. Ten thousand
  // open brackets check that deep nesting ends the same way. A rule named QB-ZEL-2 does not count
  // as ours even on the right port, so an insertion is still planned.
  const Case cases[] = {
      {"no chain filters input", Ruleset({kNatChain, kOutputChain}), {}, true},
      {"unreadable ruleset", "{not json", {}, true},
      {"deeply nested ruleset", std::string(10000, '[') , {}, true},
      {"one input chain", Ruleset({kInputChain, kNatChain}),
       {R"("insert")", R"("chain":"input")", R"("right":24000)", R"("comment":"QB-ZEL")"}, false},
      {"every input chain of every table", Ruleset({kInputChain, kOtherInputChain}),
       {R"("table":"filter")", R"("table":"other")"}, false},
      {"rule in place", Ruleset({kInputChain, Rule(5, 24000)}), {}, true},
      {"rule on the old port", Ruleset({kInputChain, Rule(5, 23000)}),
       {R"("insert")", R"("delete")", R"("handle":5)"}, false},
      {"another rule's name", Ruleset({kInputChain, Rule(5, 24000, "QB-ZEL-2")}), {R"("insert")"}, false},
  };
  for (const auto& c : cases) {
    const NftablesPlan plan = PlanNftablesRule(c.ruleset, 24000);
    EXPECT_EQ(plan.Empty(), c.empty) << c.what << ": " << plan.batch;
    EXPECT_EQ(plan.changes.empty(), c.empty) << c.what;
    for (const auto& piece : c.present) {
      EXPECT_NE(plan.batch.find(piece), std::string::npos) << c.what << ": " << piece;
    }
  }
  // A duplicate of the rule in the same chain goes.
  const NftablesPlan duplicate = PlanNftablesRule(Ruleset({kInputChain, Rule(5, 24000), Rule(6, 24000)}), 24000);
  // Handles 5 and 6 both accept 24000. One is enough, so the plan names 6 for deletion and inserts
  // nothing.
  EXPECT_NE(duplicate.batch.find(R"("handle":6)"), std::string::npos);
  EXPECT_EQ(duplicate.batch.find(R"("insert")"), std::string::npos);
}

// The reports name family, table and chain, with the insertion listed before the deletion. The
// deleted rule is given with its old port 23000, not the new one.
TEST(FirewallTest, TheNftablesPlanSaysWhatItChanges) {
  const NftablesPlan moved = PlanNftablesRule(Ruleset({kInputChain, Rule(5, 23000)}), 24000);
  EXPECT_EQ(moved.changes,
            (std::vector<std::string>{"nftables: inserted rule QB-ZEL (tcp dport 24000 accept) into inet filter input",
                                      "nftables: deleted rule QB-ZEL (tcp dport 23000) from inet filter input"}));
}

TEST(FirewallTest, QbFirewallValues) {
  struct Case {
    const char* value;
    std::optional<FirewallMode> mode;
  };
  // A null value, meaning unset, and an empty one both give the managed mode. The match is exact,
  // so OFF in capitals is no mode, and neither is ufw; both give an empty optional.
  const Case cases[] = {{nullptr, FirewallMode::kManaged},
                        {"", FirewallMode::kManaged},
                        {"off", FirewallMode::kOff},
                        {"nftables", FirewallMode::kNftables},
                        {"OFF", std::nullopt},
                        {"ufw", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(FirewallModeFrom(c.value), c.mode) << (c.value ? c.value : "(unset)");
}

// ---- For real, in a network namespace that only this test's thread lives in. ----

bool RunNft(const char* command) {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  // Output and errors go into the context's buffers, so nft does not print into the test's own
  // output.
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
  const bool ok = nft_run_cmd_from_buffer(ctx, command) == 0;
  nft_ctx_free(ctx);
  return ok;
}

std::string ListRuleset() {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  // JSON with handles is the form PlanNftablesRule reads; without the handles it could not name a
  // rule to delete.
  nft_ctx_output_set_flags(ctx, NFT_CTX_OUTPUT_JSON | NFT_CTX_OUTPUT_HANDLE);
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
  nft_run_cmd_from_buffer(ctx, "list ruleset");
  // Copied into a string before the context is freed, because the buffer belongs to the context.
  std::string out = nft_ctx_get_output_buffer(ctx);
  nft_ctx_free(ctx);
  return out;
}

bool BringLoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  // The flags were read first, so setting IFF_UP keeps the others as they are.
  request.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

// A listener on 127.0.0.1:port and a connection attempt to it: true when it is accepted within
// the deadline (a dropped SYN makes it wait out the deadline).
bool PortAnswers(int port, int deadlineMs) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The same port is listened on several times within one test. Without SO_REUSEADDR, a connection
  // left over from the previous call could make bind fail, which would look like a closed port.
  int one = 1;
  ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool answered = false;
  if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(server, 4) == 0) {
    // Non-blocking, so that poll can apply the deadline; a blocking connect would go on resending
    // a dropped SYN for much longer. The server does not call accept, because the kernel completes
    // the handshake for a listening socket.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
      answered = true;
    } else if (errno == EINPROGRESS) {
      pollfd waiting{client, POLLOUT, 0};
      int error = 0;
      socklen_t length = sizeof(error);
      // A poll result of 0 means the deadline passed. A result of 1 also comes for a refused
      // connection, so SO_ERROR has to be 0 as well before the port counts as answering.
      answered = ::poll(&waiting, 1, deadlineMs) == 1 &&
                 ::getsockopt(client, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    ::close(client);
  }
  ::close(server);
  return answered;
}

TEST(FirewallTest, NftablesRuleOpensThePortInEveryInputChainAndMovesWithIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  // Skipping inside the worker would only leave the lambda, so the worker sets this flag and the
  // test itself skips after the join.
  bool noNamespace = false;
  std::thread worker([&noNamespace] {
    // Only this thread enters the namespace; it goes when the thread ends.
    if (::unshare(CLONE_NEWNET) != 0) {
      noNamespace = true;
      return;
    }
    ASSERT_TRUE(BringLoopbackUp());

    // Nothing filters yet: nothing to do, and the port answers.
    FirewallReport report;
    // With no input chain there is nothing to open. The call succeeds, reports no change and
    // creates no table or chain of its own.
    EXPECT_TRUE(EnsureNftablesRule(24000, report));
    EXPECT_TRUE(report.changes.empty());
    EXPECT_EQ(ListRuleset().find("QB-ZEL"), std::string::npos);

    ASSERT_TRUE(RunNft("add table inet filter"));
    ASSERT_TRUE(RunNft("add chain inet filter input { type filter hook input priority 0; policy drop; }"));
    // Replies on loopback pass the input chain too. The SYN-ACK goes to the client's own port, not
    // to 24000, so without this rule the drop policy would discard it and the port would not
    // answer even when open.
    ASSERT_TRUE(RunNft("add rule inet filter input ct state established,related accept"));
    ASSERT_TRUE(RunNft("add table ip guard"));
    // At priority 10 this chain sees packets after the one at priority 0. An accept in the first
    // chain does not spare a packet the second, so the port opens only if both have the rule.
    ASSERT_TRUE(RunNft("add chain ip guard in { type filter hook input priority 10; }"));
    // Drops both ports used in this test. The new rule must therefore stand before this one;
    // appended after it, it would not be reached.
    ASSERT_TRUE(RunNft("add rule ip guard in tcp dport { 24000, 25000 } drop"));
    // A filter chain on another hook, there to show that the rule is not put into it.
    ASSERT_TRUE(RunNft("add chain inet filter forward { type filter hook forward priority 0; }"));
    EXPECT_FALSE(PortAnswers(24000, 300));

    // Emptied before each call, so the counts below belong to that call alone.
    report = {};
    EXPECT_TRUE(EnsureNftablesRule(24000, report));
    EXPECT_EQ(report.changes.size(), 2u);  // one insertion per input chain
    EXPECT_TRUE(report.failures.empty());
    EXPECT_TRUE(PortAnswers(24000, 3000));
    // The plan made from the live listing is empty, which shows that the rule is recognised in the
    // form nft prints it and not just in the handwritten JSON above.
    EXPECT_TRUE(PlanNftablesRule(ListRuleset(), 24000).Empty());  // nothing left to do
    report = {};
    EXPECT_TRUE(EnsureNftablesRule(24000, report));  // and nothing is added twice
    EXPECT_TRUE(report.changes.empty());
    std::string ruleset = ListRuleset();
    int rules = 0;
    // Counts how often the name occurs in the listing; each rule has it once, in its comment.
    // Starting one character past the last hit makes the search move on.
    for (std::size_t at = ruleset.find("QB-ZEL"); at != std::string::npos; at = ruleset.find("QB-ZEL", at + 1)) ++rules;
    EXPECT_EQ(rules, 2);  // inet filter input and ip guard in, not the forward chain

    // The port changes: the rule moves with it.
    report = {};
    EXPECT_TRUE(EnsureNftablesRule(25000, report));
    // Two chains with one insertion and one deletion each make four changes.
    EXPECT_EQ(report.changes.size(), 4u);  // inserted and deleted in both chains
    EXPECT_TRUE(PortAnswers(25000, 3000));
    // The old port has to close again: with its rules deleted, the policy of the first chain drops
    // the SYN, so the attempt waits out its 300 ms.
    EXPECT_FALSE(PortAnswers(24000, 300));
    ruleset = ListRuleset();
    EXPECT_TRUE(PlanNftablesRule(ruleset, 25000).Empty());
    rules = 0;
    for (std::size_t at = ruleset.find("QB-ZEL"); at != std::string::npos; at = ruleset.find("QB-ZEL", at + 1)) ++rules;
    // Still two, now on 25000. Four would mean that the old rules had stayed beside the new ones.
    EXPECT_EQ(rules, 2);
  });
  // The join comes before the flag is read, so a plain bool is enough to pass it between the
  // threads.
  worker.join();
  if (noNamespace) GTEST_SKIP() << "no network namespace here";
}

}  // namespace
