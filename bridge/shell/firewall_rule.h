#pragma once
// The inbound rule "QB-ZEL" that opens the HTTP listener's TCP port, put into the firewall that
// actually decides on this machine: firewalld when it runs (over D-Bus), else ufw when it is
// active, else every nftables base chain that filters the input hook (a table of our own
// would not help: another table's drop still wins). An existing rule is moved to the new
// port. Nothing is reported: where no firewall is usable or the caller may not change it,
// the step is skipped silently and the service starts all the same.
//
// Threads: any thread; one call at a time per process is enough (the window thread).

#include <string>
#include <string_view>
#include <vector>

inline constexpr char kFirewallRuleName[] = "QB-ZEL";
inline constexpr char kFirewallRuleGroup[] = "QB-ZEL Rule Group";
inline constexpr char kFirewallRuleDescription[] = "HTTP Server API Port";

enum class FirewallKind { kNone, kFirewalld, kUfw, kNftables };

// Finds the deciding firewall and opens the port there; returns the one that took the rule.
FirewallKind EnsureFirewallRule(int port);

// The three ways, each false when that firewall is not usable here.
bool EnsureFirewalldRule(int port);
bool EnsureUfwRule(int port);
bool EnsureNftablesRule(int port);

// ---- Pure parts, over the texts the firewalls give. ----

// `ufw status`: whether it is active, and the ports ("24000/tcp") of the rules named QB-ZEL.
struct UfwStatus {
  bool active = false;
  std::vector<std::string> rulePorts;
};
UfwStatus ParseUfwStatus(std::string_view text);

// `nft -j list ruleset`: the commands (a JSON batch) that put the rule into every input filter
// base chain and take it out of the port it had; empty when nothing is to change, or when the
// ruleset cannot be read or has no chain that filters input.
std::string PlanNftablesRule(std::string_view rulesetJson, int port);
