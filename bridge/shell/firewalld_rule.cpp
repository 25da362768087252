// firewalld over its D-Bus interface: a permanent service "QB-ZEL" with the port, enabled in
// the default zone, and the same port opened at run time (a permanent service reaches the
// running firewall only at its next reload, which would also drop other run-time changes).
// Every call waits at most until the step's deadline.

#include <systemd/sd-bus.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "bridge/shell/firewall_rule.h"

namespace {

// Doubles as the interface name in the getDefaultZone call, since firewalld gives its main
// interface the same name as its bus name.
constexpr char kService[] = "org.fedoraproject.FirewallD1";
constexpr char kPath[] = "/org/fedoraproject/FirewallD1";
constexpr char kZoneInterface[] = "org.fedoraproject.FirewallD1.zone";
constexpr char kConfigPath[] = "/org/fedoraproject/FirewallD1/config";
constexpr char kConfigInterface[] = "org.fedoraproject.FirewallD1.config";
constexpr char kConfigServiceInterface[] = "org.fedoraproject.FirewallD1.config.service";
constexpr char kConfigZoneInterface[] = "org.fedoraproject.FirewallD1.config.zone";

using Ports = std::vector<std::pair<std::string, std::string>>;  // (port, protocol)

// Owns one connection to the system bus for the length of a rule run. Get() is null when the bus
// could not be opened, so it has to be checked before the first call.
class Bus {
 public:
  Bus() {
    if (sd_bus_open_system(&m_bus) < 0) m_bus = nullptr;
  }
  ~Bus() { sd_bus_flush_close_unref(m_bus); }
  sd_bus* Get() const { return m_bus; }

 private:
  sd_bus* m_bus = nullptr;
};

// Limits the next calls on the bus to the time left; false once the deadline has passed.
bool InTime(sd_bus* bus, FirewallDeadline deadline, FirewallReport& report) {
  // The deadline is a fixed point in time, so the calls share one budget instead of getting a full
  // limit each: when 7.5 s of a 10 s limit are used, the next call may take 2500000 microseconds.
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  // Nothing left must end here: sd-bus takes a timeout of 0 as "use the default", and a negative
  // count would turn into a huge unsigned one.
  if (left.count() <= 0) {
    report.timedOut = true;
    return false;
  }
  return sd_bus_set_method_call_timeout(bus, static_cast<uint64_t>(left.count())) >= 0;
}

// Joins the ports for the trace: ("8080", "tcp") and ("53", "udp") give "8080/tcp, 53/udp", and an
// empty list gives "no port".
std::string PortList(const Ports& ports) {
  std::string text;
  for (const auto& [port, protocol] : ports) text += (text.empty() ? "" : ", ") + port + "/" + protocol;
  return text.empty() ? "no port" : text;
}

// Adds one failure line to the report, and also marks the report as timed out when the bus error
// says that no answer came. The text falls back from the error's message to its name and then to
// "refused", which is what a reply of an unexpected type yields, since no bus error is set then.
void Failed(FirewallReport& report, const char* what, const sd_bus_error& error) {
  if (sd_bus_error_has_name(&error, SD_BUS_ERROR_TIMEOUT) || sd_bus_error_has_name(&error, SD_BUS_ERROR_NO_REPLY)) {
    report.timedOut = true;
  }
  report.failures.push_back(std::string("firewalld: ") + what + " failed: " +
                            (error.message != nullptr ? error.message : error.name != nullptr ? error.name : "refused"));
}

// One reply, released with its error.
struct Reply {
  sd_bus_message* message = nullptr;
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, which is a C compound literal
  ~Reply() {
    sd_bus_message_unref(message);
    sd_bus_error_free(&error);
  }
};

// Asks the bus daemon who owns the name, not firewalld itself, because a call addressed to
// firewalld could make the bus start it. A failed question counts as "not running".
bool FirewalldRuns(sd_bus* bus) {
  Reply reply;
  // sd-bus stores a D-Bus boolean in an int; a C++ bool would be too small for the write. The same
  // holds for the other flags read with "b".
  int hasOwner = 0;
  return sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "NameHasOwner", &reply.error, &reply.message, "s", kService) >= 0 &&
         sd_bus_message_read(reply.message, "b", &hasOwner) >= 0 && hasOwner != 0;
}

// Reads one string-like value; type is 's' for a string or 'o' for an object path, both of which
// sd-bus hands out as a char pointer. That pointer belongs to the message, so the text is copied
// before the Reply releases it.
bool ReadString(sd_bus_message* message, char type, std::string& out) {
  const char* text = nullptr;
  const char signature[2] = {type, '\0'};
  if (sd_bus_message_read(message, signature, &text) < 0 || text == nullptr) return false;
  out = text;
  return true;
}

bool ReadPorts(sd_bus_message* message, Ports& ports) {
  if (sd_bus_message_enter_container(message, 'a', "(ss)") < 0) return false;
  const char* port = nullptr;
  const char* protocol = nullptr;
  // The read gives a positive number per entry, 0 at the end of the array and a negative number on
  // an error, so only a final 0 means that the list was read whole.
  int read = 0;
  while ((read = sd_bus_message_read(message, "(ss)", &port, &protocol)) > 0) ports.emplace_back(port, protocol);
  return read == 0 && sd_bus_message_exit_container(message) >= 0;
}

// Writes the array with its own open and close, so a caller must have the message at a place where
// an a(ss) value is due.
bool AppendPorts(sd_bus_message* message, const Ports& ports) {
  if (sd_bus_message_open_container(message, 'a', "(ss)") < 0) return false;
  for (const auto& [port, protocol] : ports) {
    if (sd_bus_message_append(message, "(ss)", port.c_str(), protocol.c_str()) < 0) return false;
  }
  return sd_bus_message_close_container(message) >= 0;
}

bool Call(sd_bus* bus, sd_bus_message* call, Reply& reply) {
  // The 0 selects the timeout set on the bus, which is the one InTime() put there; call InTime()
  // just before.
  return sd_bus_call(bus, call, 0, &reply.error, &reply.message) >= 0;
}

struct MethodCall {
  sd_bus_message* message = nullptr;
  ~MethodCall() { sd_bus_message_unref(message); }
};

// What the steps below share. The report is a reference, so changes and failures land directly in
// the caller's report.
struct Context {
  sd_bus* bus;
  FirewallDeadline deadline;
  FirewallReport& report;
  // The leading :: reaches the free function; without it the name would find this member.
  bool InTime() const { return ::InTime(bus, deadline, report); }
};

// The permanent service with the new port; the ports it had before come back in oldPorts.
bool EnsurePermanentService(const Context& c, const std::string& port, Ports& oldPorts) {
  const Ports wanted{{port, "tcp"}};
  Reply found;
  std::string servicePath;
  if (!c.InTime()) return false;
  // A failed lookup is not reported, because on a first start the service does not exist yet;
  // control then goes on to addService2 below.
  if (sd_bus_call_method(c.bus, kService, kConfigPath, kConfigInterface, "getServiceByName", &found.error,
                         &found.message, "s", kFirewallRuleName) >= 0 &&
      ReadString(found.message, 'o', servicePath)) {
    Reply ports;
    if (!c.InTime()) return false;
    if (sd_bus_call_method(c.bus, kService, servicePath.c_str(), kConfigServiceInterface, "getPorts", &ports.error,
                           &ports.message, "") < 0 ||
        !ReadPorts(ports.message, oldPorts)) {
      Failed(c.report, "reading the ports of service QB-ZEL", ports.error);
      return false;
    }
    // The whole list is compared, so the service counts as current only with exactly this one tcp
    // port. With 8080/tcp and 8081/tcp stored and 8080 wanted, the list is still rewritten.
    if (oldPorts == wanted) return true;
    MethodCall call;
    Reply set;
    if (!c.InTime()) return false;
    // setPorts replaces the complete port list, so the earlier ports leave the permanent service
    // in the same call.
    if (sd_bus_message_new_method_call(c.bus, &call.message, kService, servicePath.c_str(), kConfigServiceInterface,
                                       "setPorts") < 0 ||
        !AppendPorts(call.message, wanted) || !Call(c.bus, call.message, set)) {
      Failed(c.report, "moving service QB-ZEL to the new port", set.error);
      return false;
    }
    c.report.changes.push_back("firewalld: permanent service " + std::string(kFirewallRuleName) + " now opens " +
                               PortList(wanted) + " (was " + PortList(oldPorts) + ")");
    return true;
  }

  MethodCall call;
  Reply added;
  if (!c.InTime()) return false;
  // The settings are an a{sv} dictionary. "short" and "description" fit a single append each, but
  // the value of "ports" is an array inside a variant, so its entry is opened by hand. The three
  // closes at the end match, in order, the variant, the entry and the dictionary.
  if (sd_bus_message_new_method_call(c.bus, &call.message, kService, kConfigPath, kConfigInterface, "addService2") < 0 ||
      sd_bus_message_append(call.message, "s", kFirewallRuleName) < 0 ||
      sd_bus_message_open_container(call.message, 'a', "{sv}") < 0 ||
      sd_bus_message_append(call.message, "{sv}", "short", "s", kFirewallRuleGroup) < 0 ||
      sd_bus_message_append(call.message, "{sv}", "description", "s", kFirewallRuleDescription) < 0 ||
      sd_bus_message_open_container(call.message, 'e', "sv") < 0 ||
      sd_bus_message_append(call.message, "s", "ports") < 0 ||
      sd_bus_message_open_container(call.message, 'v', "a(ss)") < 0 ||
      !AppendPorts(call.message, wanted) ||
      sd_bus_message_close_container(call.message) < 0 || sd_bus_message_close_container(call.message) < 0 ||
      sd_bus_message_close_container(call.message) < 0) {
    return false;
  }
  if (!Call(c.bus, call.message, added)) {
    Failed(c.report, "adding permanent service QB-ZEL", added.error);
    return false;
  }
  // oldPorts stays empty on this path, so OpenRuntimePort() has no earlier port to close.
  c.report.changes.push_back("firewalld: added permanent service " + std::string(kFirewallRuleName) + " for " +
                             PortList(wanted));
  return true;
}

// Finds the zone's permanent configuration object and asks it for the service before adding it, so
// a repeated start records no change.
void EnablePermanentService(const Context& c, const std::string& zone) {
  Reply found;
  std::string zonePath;
  if (!c.InTime()) return;
  if (sd_bus_call_method(c.bus, kService, kConfigPath, kConfigInterface, "getZoneByName", &found.error,
                         &found.message, "s", zone.c_str()) < 0 ||
      !ReadString(found.message, 'o', zonePath)) {
    Failed(c.report, ("finding zone " + zone).c_str(), found.error);
    return;
  }
  Reply query;
  int enabled = 0;
  if (!c.InTime()) return;
  if (sd_bus_call_method(c.bus, kService, zonePath.c_str(), kConfigZoneInterface, "queryService", &query.error,
                         &query.message, "s", kFirewallRuleName) < 0 ||
      sd_bus_message_read(query.message, "b", &enabled) < 0) {
    Failed(c.report, ("asking zone " + zone + " for service QB-ZEL").c_str(), query.error);
    return;
  }
  if (enabled != 0) return;
  Reply added;
  if (!c.InTime()) return;
  if (sd_bus_call_method(c.bus, kService, zonePath.c_str(), kConfigZoneInterface, "addService", &added.error,
                         &added.message, "s", kFirewallRuleName) < 0) {
    Failed(c.report, ("enabling service QB-ZEL in zone " + zone).c_str(), added.error);
    return;
  }
  c.report.changes.push_back("firewalld: enabled service " + std::string(kFirewallRuleName) + " in zone " + zone);
}

// Moves the running firewall from the old ports to the new one. With 8080/tcp in oldPorts and 9090
// wanted, 8080/tcp is closed first and 9090/tcp opened after it.
void OpenRuntimePort(const Context& c, const std::string& zone, const std::string& port, const Ports& oldPorts) {
  for (const auto& [oldPort, protocol] : oldPorts) {
    // The wanted port is left alone, or it would be closed for a moment and opened again.
    if (oldPort == port && protocol == "tcp") continue;
    Reply removed;
    if (!c.InTime()) return;
    // A refusal is not reported: an old port that is not open at run time leaves nothing to close.
    if (sd_bus_call_method(c.bus, kService, kPath, kZoneInterface, "removePort", &removed.error, &removed.message,
                           "sss", zone.c_str(), oldPort.c_str(), protocol.c_str()) >= 0) {
      c.report.changes.push_back("firewalld: closed " + oldPort + "/" + protocol + " in zone " + zone +
                                 " (run time)");
    }
  }
  Reply query;
  int open = 0;
  if (!c.InTime()) return;
  // A failed query is not final; it falls through to addPort, whose own failure is reported.
  if (sd_bus_call_method(c.bus, kService, kPath, kZoneInterface, "queryPort", &query.error, &query.message, "sss",
                         zone.c_str(), port.c_str(), "tcp") >= 0 &&
      sd_bus_message_read(query.message, "b", &open) >= 0 && open != 0) {
    return;
  }
  Reply added;
  if (!c.InTime()) return;
  // The last argument is addPort's timeout in seconds; 0 keeps the port open with no time limit.
  if (sd_bus_call_method(c.bus, kService, kPath, kZoneInterface, "addPort", &added.error, &added.message, "sssi",
                         zone.c_str(), port.c_str(), "tcp", 0) < 0) {
    Failed(c.report, ("opening " + port + "/tcp in zone " + zone).c_str(), added.error);
    return;
  }
  c.report.changes.push_back("firewalld: opened " + port + "/tcp in zone " + zone + " (run time)");
}

}  // namespace

// False means that firewalld does not decide here: no system bus, no time left or no running
// firewalld. True means that it does, even if a later step failed or ran out of time; the report
// tells which.
bool EnsureFirewalldRule(int port, FirewallReport& report, FirewallDeadline deadline) {
  Bus bus;
  if (bus.Get() == nullptr || !InTime(bus.Get(), deadline, report) || !FirewalldRuns(bus.Get())) return false;
  // firewalld decides here; what fails below is reported.
  const Context c{bus.Get(), deadline, report};
  Reply zoneReply;
  std::string zone;
  if (!c.InTime()) return true;
  if (sd_bus_call_method(bus.Get(), kService, kPath, kService, "getDefaultZone", &zoneReply.error,
                         &zoneReply.message, "") < 0 ||
      !ReadString(zoneReply.message, 's', zone)) {
    Failed(report, "asking for the default zone", zoneReply.error);
    return true;
  }
  const std::string portText = std::to_string(port);
  Ports oldPorts;
  // The zone refers to the service by name, so it is enabled only once the service exists with the
  // right port. The run-time port below does not depend on that and is tried in either case.
  if (EnsurePermanentService(c, portText, oldPorts)) EnablePermanentService(c, zone);
  OpenRuntimePort(c, zone, portText, oldPorts);
  return true;
}
