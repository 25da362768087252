// The pure parts of the firewall rule: reading what ufw and nftables report, planning the
// change.

#include <json/json.h>

#include <algorithm>

#include <memory>
#include <set>
#include <sstream>

#include "bridge/shell/firewall_rule.h"

// The text is compared exactly, so "OFF" or "off " gives nullopt and not a default.
std::optional<FirewallMode> FirewallModeFrom(const char* value) {
  const std::string_view text = value != nullptr ? value : "";
  if (text.empty()) return FirewallMode::kManaged;
  if (text == "off") return FirewallMode::kOff;
  if (text == "nftables") return FirewallMode::kNftables;
  return std::nullopt;
}

namespace {

constexpr int kJsonDepthLimit = 64;

// A chain name is unique only within its family and table, so all three identify it. The defaulted
// comparison gives the order that std::set needs.
struct ChainId {
  std::string family;
  std::string table;
  std::string chain;
  auto operator<=>(const ChainId&) const = default;
};

bool ParseJson(std::string_view text, Json::Value& root) {
  Json::CharReaderBuilder builder;
  builder["stackLimit"] = kJsonDepthLimit;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // JsonCpp reports nesting beyond stackLimit by throwing; the catch turns that into the same
  // false as a syntax error.
  try {
    return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
  } catch (const std::exception&) {
    return false;
  }
}

// The const operator[] gives a null value for a missing name, so absent and non-string members
// both read as empty.
std::string Member(const Json::Value& object, const char* name) {
  const Json::Value& value = object[name];
  return value.isString() ? value.asString() : std::string();
}

// Chains of other families, such as arp, bridge and netdev, are left alone.
bool IsFilteringFamily(const std::string& family) {
  return family == "ip" || family == "ip6" || family == "inet";
}

// The port of a rule "tcp dport N accept", or -1.
int RulePort(const Json::Value& rule) {
  const Json::Value& expressions = rule["expr"];
  if (!expressions.isArray()) return -1;
  for (const Json::Value& expression : expressions) {
    const Json::Value& match = expression["match"];
    if (!match.isObject()) continue;
    const Json::Value& payload = match["left"]["payload"];
    if (!payload.isObject() || Member(payload, "protocol") != "tcp" || Member(payload, "field") != "dport") {
      continue;
    }
    // A port set or range is not an integer in the JSON, so "dport { 80, 443 }" does not give a
    // port here.
    if (match["right"].isInt()) return match["right"].asInt();
  }
  return -1;
}

std::string ChainName(const ChainId& id) { return id.family + " " + id.table + " " + id.chain; }

// Names the chain in the form the JSON commands take: AcceptRule adds the expressions to it, a
// deletion adds the handle.
Json::Value ChainRef(const ChainId& id) {
  Json::Value ref(Json::objectValue);
  ref["family"] = id.family;
  ref["table"] = id.table;
  ref["chain"] = id.chain;
  return ref;
}

Json::Value AcceptRule(const ChainId& id, int port) {
  Json::Value rule = ChainRef(id);
  // The comment marks the rule as ours; PlanNftablesRule finds it by this text on the next run.
  rule["comment"] = kFirewallRuleName;
  Json::Value match(Json::objectValue);
  match["op"] = "==";
  match["left"]["payload"]["protocol"] = "tcp";
  match["left"]["payload"]["field"] = "dport";
  match["right"] = port;
  Json::Value expressions(Json::arrayValue);
  Json::Value first(Json::objectValue);
  first["match"] = match;
  expressions.append(first);
  Json::Value accept(Json::objectValue);
  // accept takes no arguments, which the JSON form writes as a null value.
  accept["accept"] = Json::Value::null;
  expressions.append(accept);
  rule["expr"] = expressions;
  return rule;
}

}  // namespace

// A line "24000/tcp ALLOW Anywhere # QB-ZEL" gives the port "24000/tcp": the marker must end the
// line, and the port is the text before the first blank.
UfwStatus ParseUfwStatus(std::string_view text) {
  UfwStatus status;
  std::istringstream lines{std::string(text)};
  std::string line;
  const std::string marker = std::string("# ") + kFirewallRuleName;
  while (std::getline(lines, line)) {
    if (line.rfind("Status: active", 0) == 0) status.active = true;
    const auto comment = line.find(marker);
    if (comment == std::string::npos) continue;
    const std::string rest = line.substr(comment + marker.size());
    if (rest.find_first_not_of(" \t\r") != std::string::npos) continue;  // another rule's name
    const std::string port = line.substr(0, line.find_first_of(" \t"));
    // The IPv6 twin "24000/tcp (v6)" is cut to the same port, so it is listed once and
    // EnsureUfwRule runs one delete for both.
    if (!port.empty() && std::find(status.rulePorts.begin(), status.rulePorts.end(), port) == status.rulePorts.end()) {
      status.rulePorts.push_back(port);
    }
  }
  return status;
}

// One pass collects the input chains, the chains that already hold the rule for this port, and a
// deletion for each other rule with our comment. Then every input chain still without the rule
// gets an insertion. If a chain holds the rule for 24000 and port is 24001, the batch inserts
// 24001 there and deletes the old rule; planning again from the resulting ruleset gives an empty
// plan.
NftablesPlan PlanNftablesRule(std::string_view rulesetJson, int port) {
  Json::Value root;
  if (!ParseJson(rulesetJson, root) || !root["nftables"].isArray()) return {};
  NftablesPlan plan;

  std::set<ChainId> inputChains;
  std::set<ChainId> chainsWithRule;
  Json::Value deletions(Json::arrayValue);
  std::vector<std::string> deletionChanges;
  for (const Json::Value& entry : root["nftables"]) {
    if (const Json::Value& chain = entry["chain"]; chain.isObject()) {
      ChainId id{Member(chain, "family"), Member(chain, "table"), Member(chain, "name")};
      // Only base chains have a type and a hook; for a regular chain both read as empty and it is
      // passed over.
      if (IsFilteringFamily(id.family) && Member(chain, "type") == "filter" && Member(chain, "hook") == "input") {
        inputChains.insert(id);
      }
      continue;
    }
    const Json::Value& rule = entry["rule"];
    // nftables deletes a rule by its handle, so an entry without one is of no use here.
    if (!rule.isObject() || Member(rule, "comment") != kFirewallRuleName || !rule["handle"].isIntegral()) continue;
    ChainId id{Member(rule, "family"), Member(rule, "table"), Member(rule, "chain")};
    // The first rule for the wanted port is kept; a second one in the same chain falls through and
    // is deleted.
    if (RulePort(rule) == port && !chainsWithRule.contains(id)) {
      chainsWithRule.insert(id);
      continue;
    }
    Json::Value removal = ChainRef(id);
    removal["handle"] = rule["handle"];
    Json::Value command(Json::objectValue);
    command["delete"]["rule"] = removal;
    deletions.append(command);
    const int oldPort = RulePort(rule);
    deletionChanges.push_back("nftables: deleted rule " + std::string(kFirewallRuleName) +
                           (oldPort >= 0 ? " (tcp dport " + std::to_string(oldPort) + ")" : std::string()) +
                           " from " + ChainName(id));
  }

  Json::Value commands(Json::arrayValue);
  for (const ChainId& id : inputChains) {
    if (chainsWithRule.contains(id)) continue;
    Json::Value command(Json::objectValue);
    // insert puts the rule at the head of the chain, ahead of any drop already there; an appended
    // rule would come after it.
    command["insert"]["rule"] = AcceptRule(id, port);
    commands.append(command);
    plan.changes.push_back("nftables: inserted rule " + std::string(kFirewallRuleName) + " (tcp dport " +
                           std::to_string(port) + " accept) into " + ChainName(id));
  }
  for (const Json::Value& command : deletions) commands.append(command);
  plan.changes.insert(plan.changes.end(), deletionChanges.begin(), deletionChanges.end());
  // Empty() tests the batch text, so without commands the JSON wrapper must not be written.
  if (commands.empty()) return {};

  Json::Value batch(Json::objectValue);
  batch["nftables"] = commands;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  plan.batch = Json::writeString(writer, batch);
  return plan;
}
