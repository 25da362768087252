// The firewalld way of the firewall rule, against a stand-in firewalld on a private message bus
// (never the machine's own bus or firewall).

#include <gtest/gtest.h>

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "bridge/shell/firewall_rule.h"
#include "tests/support/program_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Ports = std::set<std::pair<std::string, std::string>>;

// The part of firewalld's D-Bus interface the rule uses, with its state in memory.
class FakeFirewalld {
 public:
  explicit FakeFirewalld(const std::string& address) {
    if (sd_bus_new(&m_bus) < 0 || sd_bus_set_address(m_bus, address.c_str()) < 0 ||
        sd_bus_set_bus_client(m_bus, 1) < 0 || sd_bus_start(m_bus) < 0) {
      return;
    }
    // The tables are static because sd-bus keeps a pointer to a vtable instead of copying it, so
    // they have to outlive the connection.
    static const sd_bus_vtable kMain[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("getDefaultZone", "", "s", &FakeFirewalld::GetDefaultZone, 0),
        SD_BUS_VTABLE_END};
    static const sd_bus_vtable kZone[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("queryPort", "sss", "b", &FakeFirewalld::QueryPort, 0),
        SD_BUS_METHOD("addPort", "sssi", "s", &FakeFirewalld::AddPort, 0),
        SD_BUS_METHOD("removePort", "sss", "s", &FakeFirewalld::RemovePort, 0),
        SD_BUS_VTABLE_END};
    // The config objects hold the permanent side (service definition and zone membership), while
    // the zone interface above holds the run time ports. The two are separate state here: a change
    // to one does not show up in the other.
    static const sd_bus_vtable kConfig[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("getServiceByName", "s", "o", &FakeFirewalld::GetServiceByName, 0),
        SD_BUS_METHOD("addService2", "sa{sv}", "o", &FakeFirewalld::AddService2, 0),
        SD_BUS_METHOD("getZoneByName", "s", "o", &FakeFirewalld::GetZoneByName, 0),
        SD_BUS_VTABLE_END};
    static const sd_bus_vtable kService[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("getPorts", "", "a(ss)", &FakeFirewalld::GetPorts, 0),
        SD_BUS_METHOD("setPorts", "a(ss)", "", &FakeFirewalld::SetPorts, 0),
        SD_BUS_VTABLE_END};
    static const sd_bus_vtable kConfigZone[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("queryService", "s", "b", &FakeFirewalld::QueryService, 0),
        SD_BUS_METHOD("addService", "s", "", &FakeFirewalld::AddService, 0),
        SD_BUS_VTABLE_END};
    const char* root = "/org/fedoraproject/FirewallD1";
    // The chain stops at the first failure. The name is requested last, so it appears on the bus
    // once all the objects are registered, and a caller that finds the name also finds its
    // methods. The null slots tie the registrations to the life of the connection.
    m_ok = sd_bus_add_object_vtable(m_bus, nullptr, root, "org.fedoraproject.FirewallD1", kMain, this) >= 0 &&
           sd_bus_add_object_vtable(m_bus, nullptr, root, "org.fedoraproject.FirewallD1.zone", kZone, this) >= 0 &&
           sd_bus_add_object_vtable(m_bus, nullptr, "/org/fedoraproject/FirewallD1/config",
                                    "org.fedoraproject.FirewallD1.config", kConfig, this) >= 0 &&
           sd_bus_add_object_vtable(m_bus, nullptr, kServicePath, "org.fedoraproject.FirewallD1.config.service",
                                    kService, this) >= 0 &&
           sd_bus_add_object_vtable(m_bus, nullptr, kZonePath, "org.fedoraproject.FirewallD1.config.zone",
                                    kConfigZone, this) >= 0 &&
           sd_bus_request_name(m_bus, "org.fedoraproject.FirewallD1", 0) >= 0;
    // From here on the serving thread is the one using m_bus, as an sd-bus connection must not be
    // used from two threads at once. The test thread gets it back after the join in the
    // destructor.
    if (m_ok) m_thread = std::thread([this] { Serve(); });
  }
  // The order matters: the flag ends the loop, the join waits for the thread to let go of the
  // connection, and then the bus is closed. After a failed constructor there is no thread to join,
  // which the joinable test allows for.
  ~FakeFirewalld() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    sd_bus_flush_close_unref(m_bus);
  }

  bool Ok() const { return m_ok; }
  // Returns a copy made under the lock, so the test compares a fixed snapshot while the serving
  // thread may go on changing the set. The other getters work the same way.
  Ports RuntimePorts() {
    std::lock_guard lock(m_lock);
    return m_runtime;
  }
  bool HasService() {
    std::lock_guard lock(m_lock);
    return m_serviceExists;
  }
  Ports ServicePorts() {
    std::lock_guard lock(m_lock);
    return m_servicePorts;
  }
  std::string ServiceShort() {
    std::lock_guard lock(m_lock);
    return m_serviceShort;
  }
  bool ZoneHasService() {
    std::lock_guard lock(m_lock);
    return m_zoneHasService;
  }
  // Puts a port straight into the run time set without a bus call, as if something other than the
  // rule had opened it.
  void OpenRuntimePort(const std::string& port) {
    std::lock_guard lock(m_lock);
    m_runtime.insert({port, "tcp"});
  }

 private:
  // The rule gets these two object paths from the replies of the lookup and add methods, so they
  // have to be the same ones the constructor registers.
  static constexpr char kServicePath[] = "/org/fedoraproject/FirewallD1/config/service/7";
  static constexpr char kZonePath[] = "/org/fedoraproject/FirewallD1/config/zone/2";

  // Handles messages until the stop flag is set. A positive result means that work was done and
  // more may be queued, so the loop goes round at once. Zero means idle, and then it waits at most
  // 50,000 microseconds, so a stop is noticed within about 50 ms. A bus error ends the thread, and
  // later calls get no answer from it.
  void Serve() {
    while (!m_stop) {
      const int processed = sd_bus_process(m_bus, nullptr);
      if (processed < 0) return;
      if (processed == 0) sd_bus_wait(m_bus, 50'000);
    }
  }

  static FakeFirewalld& Self(void* data) { return *static_cast<FakeFirewalld*>(data); }

  static int GetDefaultZone(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "s", "public");
  }
  // The zone is read because the signature has it, but it does not take part in the lookup: one
  // run time set serves all zones. The strings point into the message and are copied into the pair
  // used for the search.
  static int QueryPort(sd_bus_message* m, void* data, sd_bus_error*) {
    const char *zone, *port, *protocol;
    // A negative return makes sd-bus answer the caller with an error, so a badly formed call does
    // not leave the caller waiting.
    if (sd_bus_message_read(m, "sss", &zone, &port, &protocol) < 0) return -EINVAL;
    std::lock_guard lock(Self(data).m_lock);
    return sd_bus_reply_method_return(m, "b", Self(data).m_runtime.contains({port, protocol}));
  }
  // Adding a port that is already open leaves the set as it was and still succeeds. The timeout is
  // read to match the signature, and ports added here do not expire. The reply repeats the zone
  // from the call.
  static int AddPort(sd_bus_message* m, void* data, sd_bus_error*) {
    const char *zone, *port, *protocol;
    int timeout = 0;
    if (sd_bus_message_read(m, "sssi", &zone, &port, &protocol, &timeout) < 0) return -EINVAL;
    std::lock_guard lock(Self(data).m_lock);
    Self(data).m_runtime.insert({port, protocol});
    return sd_bus_reply_method_return(m, "s", zone);
  }
  // Removing a port that is not open also succeeds, because erase on a missing entry does nothing.
  static int RemovePort(sd_bus_message* m, void* data, sd_bus_error*) {
    const char *zone, *port, *protocol;
    if (sd_bus_message_read(m, "sss", &zone, &port, &protocol) < 0) return -EINVAL;
    std::lock_guard lock(Self(data).m_lock);
    Self(data).m_runtime.erase({port, protocol});
    return sd_bus_reply_method_return(m, "s", zone);
  }
  // Until addService2 has stored the service, the lookup answers with a D-Bus error instead of a
  // path. sd_bus_error_set returns a negative value, which tells sd-bus to send the filled-in
  // error as the reply.
  static int GetServiceByName(sd_bus_message* m, void* data, sd_bus_error* error) {
    const char* name;
    if (sd_bus_message_read(m, "s", &name) < 0) return -EINVAL;
    std::lock_guard lock(Self(data).m_lock);
    if (!Self(data).m_serviceExists || std::string(name) != "QB-ZEL") {
      return sd_bus_error_set(error, "org.fedoraproject.FirewallD1.Exception", "INVALID_SERVICE");
    }
    return sd_bus_reply_method_return(m, "o", kServicePath);
  }
  // Unpacks the settings dictionary by hand, since a message can only be read front to back and
  // each container has to be entered and left in turn. For port 24000 the "ports" entry holds the
  // single pair 24000 and tcp, and "short" holds the display name.
  static int AddService2(sd_bus_message* m, void* data, sd_bus_error*) {
    const char* name;
    if (sd_bus_message_read(m, "s", &name) < 0 || sd_bus_message_enter_container(m, 'a', "{sv}") < 0) {
      return -EINVAL;
    }
    Ports ports;
    std::string shortName;
    // Entering the next entry gives 0 at the end of the array, which ends the loop.
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key;
      if (sd_bus_message_read(m, "s", &key) < 0) return -EINVAL;
      if (std::string(key) == "ports") {
        // The port list sits inside a variant, so the variant is opened first and closed after
        // ReadPorts. Without the closing call the reader would still be inside it when the entry
        // itself is to be left.
        if (sd_bus_message_enter_container(m, 'v', "a(ss)") < 0 || ReadPorts(m, ports) < 0) return -EINVAL;
        sd_bus_message_exit_container(m);
      } else if (std::string(key) == "short") {
        const char* text;
        if (sd_bus_message_read(m, "v", "s", &text) < 0) return -EINVAL;
        shortName = text;
      } else {
        // An unknown key's value still has to be consumed, because sd-bus refuses to leave a
        // container that has unread content.
        sd_bus_message_skip(m, "v");
      }
      sd_bus_message_exit_container(m);
    }
    // The lock is taken after the parsing, so a badly formed call returns without touching the
    // state, and a getter sees either all of the old service or all of the new one.
    std::lock_guard lock(Self(data).m_lock);
    Self(data).m_serviceExists = std::string(name) == "QB-ZEL";
    Self(data).m_servicePorts = ports;
    Self(data).m_serviceShort = shortName;
    return sd_bus_reply_method_return(m, "o", kServicePath);
  }
  static int GetZoneByName(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "o", kZonePath);
  }
  // Shared by AddService2 and SetPorts. The reader must stand just before an array of string
  // pairs. Pairs are added to the given set, with duplicates merged, and the array is left again
  // so that the caller can read on behind it.
  static int ReadPorts(sd_bus_message* m, Ports& ports) {
    if (sd_bus_message_enter_container(m, 'a', "(ss)") < 0) return -EINVAL;
    const char *port, *protocol;
    while (sd_bus_message_read(m, "(ss)", &port, &protocol) > 0) ports.insert({port, protocol});
    return sd_bus_message_exit_container(m);
  }
  // Builds the reply piece by piece because the number of ports is known only at run time. An
  // empty set gives an empty array, not an error.
  static int GetPorts(sd_bus_message* m, void* data, sd_bus_error*) {
    sd_bus_message* reply = nullptr;
    if (sd_bus_message_new_method_return(m, &reply) < 0) return -ENOMEM;
    sd_bus_message_open_container(reply, 'a', "(ss)");
    {
      std::lock_guard lock(Self(data).m_lock);
      for (const auto& [port, protocol] : Self(data).m_servicePorts) {
        sd_bus_message_append(reply, "(ss)", port.c_str(), protocol.c_str());
      }
    }
    sd_bus_message_close_container(reply);
    // With a null bus, sd-bus sends on the connection the message belongs to. The local reference
    // is dropped afterwards, since sending does not take it over.
    const int sent = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return sent;
  }
  // Replaces the whole list instead of adding to it: setting 25000/tcp over 24000/tcp leaves
  // 25000/tcp alone.
  static int SetPorts(sd_bus_message* m, void* data, sd_bus_error*) {
    Ports ports;
    if (ReadPorts(m, ports) < 0) return -EINVAL;
    std::lock_guard lock(Self(data).m_lock);
    Self(data).m_servicePorts = ports;
    return sd_bus_reply_method_return(m, "");
  }
  static int QueryService(sd_bus_message* m, void* data, sd_bus_error*) {
    const char* name;
    if (sd_bus_message_read(m, "s", &name) < 0) return -EINVAL;
    std::lock_guard lock(Self(data).m_lock);
    return sd_bus_reply_method_return(m, "b", Self(data).m_zoneHasService && std::string(name) == "QB-ZEL");
  }
  static int AddService(sd_bus_message* m, void* data, sd_bus_error*) {
    const char* name;
    if (sd_bus_message_read(m, "s", &name) < 0) return -EINVAL;
    std::lock_guard lock(Self(data).m_lock);
    Self(data).m_zoneHasService = std::string(name) == "QB-ZEL";
    return sd_bus_reply_method_return(m, "");
  }

  sd_bus* m_bus = nullptr;
  bool m_ok = false;
  // Atomic because the test thread sets it while the serving thread reads it, outside m_lock.
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  // The handlers run on the serving thread and the getters on the test thread, so both sides take
  // this lock around the state below.
  std::mutex m_lock;
  Ports m_runtime;  // guarded by m_lock, as every member below
  bool m_serviceExists = false;
  Ports m_servicePorts;
  std::string m_serviceShort;
  bool m_zoneHasService = false;
};

// Gives each test its own bus daemon and points the system bus address at it, so the code under
// test connects there. TearDown removes the variable again, as it would otherwise stay set for
// later tests in the same process.
class FirewalldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here keeps the test body from running, but TearDown still runs, so it has to cope
    // with a daemon that was not created.
    if (!fs::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
    // The process id keeps the folders of test programs running side by side apart.
    m_folder = fs::temp_directory_path() / ("qb-firewalld-" + std::to_string(::getpid()));
    fs::create_directories(m_folder);
    // The daemon stays in the foreground, so the process held here is the daemon itself and not a
    // parent that has already exited. It prints its address to descriptor 1, the standard output.
    m_daemon = std::make_unique<testsupport::ProgramProcess>(
        "/usr/bin/dbus-daemon", std::vector<std::string>{"--session", "--nofork", "--nopidfile", "--print-address=1"},
        std::map<std::string, std::string>{}, m_folder / "bus.out");
    ASSERT_TRUE(m_daemon->Started());
    // The address is complete once its line end has arrived. Reading earlier could give a cut-off
    // address.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return m_daemon->Output().find('\n') != std::string::npos; }, 10s));
    m_address = m_daemon->Output().substr(0, m_daemon->Output().find('\n'));
    // The rule talks to "the system bus": here, the private one.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", m_address.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    // The daemon is let go before the folder that holds its output file is removed.
    m_daemon.reset();
    fs::remove_all(m_folder);
  }

  fs::path m_folder;
  std::unique_ptr<testsupport::ProgramProcess> m_daemon;
  std::string m_address;
};

// Works out a new deadline at each call, so every run of the rule gets its own 10 seconds.
FirewallDeadline Soon() { return std::chrono::steady_clock::now() + 10s; }

TEST_F(FirewalldTest, AddsTheServiceAndMovesItsPortWhenThePortChanges) {
  // Without firewalld on the bus the rule leaves it to the next firewall.
  FirewallReport report;
  EXPECT_FALSE(EnsureFirewalldRule(24000, report, Soon()));

  FakeFirewalld firewalld(m_address);
  ASSERT_TRUE(firewalld.Ok());
  // A fresh report for each run, so the expected list holds that run's changes alone.
  report = {};
  ASSERT_TRUE(EnsureFirewalldRule(24000, report, Soon()));
  // Compared as a vector, so the order of the steps is checked too: first the permanent service,
  // then the zone, then the run time port.
  EXPECT_EQ(report.changes, (std::vector<std::string>{
                                "firewalld: added permanent service QB-ZEL for 24000/tcp",
                                "firewalld: enabled service QB-ZEL in zone public",
                                "firewalld: opened 24000/tcp in zone public (run time)"}));
  EXPECT_TRUE(report.failures.empty());
  EXPECT_TRUE(firewalld.HasService());
  EXPECT_EQ(firewalld.ServicePorts(), (Ports{{"24000", "tcp"}}));
  EXPECT_EQ(firewalld.ServiceShort(), "QB-ZEL Rule Group");
  EXPECT_TRUE(firewalld.ZoneHasService());
  EXPECT_EQ(firewalld.RuntimePorts(), (Ports{{"24000", "tcp"}}));

  firewalld.OpenRuntimePort("22");  // another rule of the machine stays
  report = {};
  ASSERT_TRUE(EnsureFirewalldRule(25000, report, Soon()));
  EXPECT_EQ(firewalld.ServicePorts(), (Ports{{"25000", "tcp"}}));
  EXPECT_EQ(firewalld.RuntimePorts(), (Ports{{"22", "tcp"}, {"25000", "tcp"}}));
  // The service is still enabled in the zone from the first run, so no line for that appears. The
  // old run time port is found and closed before the new one is opened, and port 22 is left out of
  // it.
  EXPECT_EQ(report.changes, (std::vector<std::string>{
                                "firewalld: permanent service QB-ZEL now opens 25000/tcp (was 24000/tcp)",
                                "firewalld: closed 24000/tcp in zone public (run time)",
                                "firewalld: opened 25000/tcp in zone public (run time)"}));

  report = {};
  // The same port a second time: the rule asks, finds everything in place and reports success with
  // an empty list of changes.
  ASSERT_TRUE(EnsureFirewalldRule(25000, report, Soon()));  // nothing to change
  EXPECT_TRUE(report.changes.empty());
  EXPECT_EQ(firewalld.RuntimePorts(), (Ports{{"22", "tcp"}, {"25000", "tcp"}}));
}

}  // namespace
