#pragma once
// The inbound rule "QB-ZEL" that opens the HTTP listener's TCP port, put into the firewall that
// actually decides on this machine: firewalld when it runs (over D-Bus), else ufw when it is
// active. Only when asked for (QB_FIREWALL=nftables), and neither of those runs, the rule goes
// into every nftables base chain that filters the input hook (a table of our own would not help:
// another table's drop still wins); a firewall manager would overwrite such edits, so they are
// never made behind one's back. An existing rule is moved to the new port.
//
// Every change and every failure of the deciding firewall comes back as a line of the report,
// which the caller traces. Each blocking operation (a D-Bus call, a ufw run) ends by the
// deadline: a ufw that does not finish is killed.
//
// Threads: any thread; one call at a time per process (the firewall step's thread).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr char kFirewallRuleName[] = "QB-ZEL";
inline constexpr char kFirewallRuleGroup[] = "QB-ZEL Rule Group";
inline constexpr char kFirewallRuleDescription[] = "HTTP Server API Port";

enum class FirewallKind { kNone, kFirewalld, kUfw, kNftables };

// Which firewalls the bridge may change (QB_FIREWALL).
enum class FirewallMode {
  kOff,       // "off": none
  kManaged,   // unset or empty: firewalld or ufw
  kNftables,  // "nftables": firewalld or ufw, else the raw nftables input chains
};
// The mode of a QB_FIREWALL value; nothing for a value it does not know.
std::optional<FirewallMode> FirewallModeFrom(const char* value);

using FirewallDeadline = std::chrono::steady_clock::time_point;

// What one run found and did.
struct FirewallReport {
  FirewallKind kind = FirewallKind::kNone;  // the firewall that decides here
  std::vector<std::string> changes;         // one line per change, e.g. "ufw: added rule allow 24000/tcp"
  std::vector<std::string> failures;        // what the deciding firewall refused or could not do
  bool timedOut = false;                    // the deadline passed before the step ended
};

// Finds the deciding firewall among those the mode allows and opens the port there.
[[nodiscard]] FirewallReport EnsureFirewallRule(int port, FirewallMode mode, FirewallDeadline deadline);

// The three ways, each false when that firewall does not decide here.
[[nodiscard]] bool EnsureFirewalldRule(int port, FirewallReport& report, FirewallDeadline deadline);
[[nodiscard]] bool EnsureUfwRule(int port, FirewallReport& report, FirewallDeadline deadline);
[[nodiscard]] bool EnsureNftablesRule(int port, FirewallReport& report);

const char* FirewallName(FirewallKind kind);

// ---- Pure parts, over the texts the firewalls give. ----

// `ufw status`: whether it is active, and the ports ("24000/tcp") of the rules named QB-ZEL.
struct UfwStatus {
  bool active = false;
  std::vector<std::string> rulePorts;
};
UfwStatus ParseUfwStatus(std::string_view text);

// `nft -j list ruleset`: the commands (a JSON batch) that put the rule into every input filter
// base chain and take it out of the port it had, with a line per change; empty when nothing is
// to change, or when the ruleset cannot be read or has no chain that filters input.
struct NftablesPlan {
  std::string batch;
  std::vector<std::string> changes;
  bool Empty() const { return batch.empty(); }
};
NftablesPlan PlanNftablesRule(std::string_view rulesetJson, int port);
