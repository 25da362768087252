// Every tool's command line as Linux tools have it: --help and --version on standard output
// with status 0, usage errors that say what was wrong with status 2, values checked.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/program_process.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tool_run.h"
#include "tools/zel-station/station_process.h"

namespace {

using testsupport::BuildProgram;
using testsupport::RunTool;

// The tools that the help and version test runs. The usage cases further down name their tools
// themselves, so a tool added here gets no usage checks from this list.
constexpr const char* kTools[] = {"zel-station", "zel-station-ctl", "zel-links", "zel-account", "raysharp-sim"};

// Runs each tool once per option in a process of its own. Status, standard output and standard
// error are checked apart, so help text printed on the wrong stream fails even with status 0.
TEST(ToolCommandLine, HelpAndVersionPrintOnStandardOutputAndSucceed) {
  for (const char* tool : kTools) {
    for (const char* option : {"--help", "-h"}) {
      const auto run = RunTool(BuildProgram(tool), {option});
      // exitCode is an optional: a tool that could not be started or was killed at the deadline
      // compares unequal to 0 and fails here.
      EXPECT_EQ(run.exitCode, 0) << tool << " " << option;
      // Leaving out the first letter accepts both "Usage: " and "usage: ".
      EXPECT_NE(run.out.find("sage: "), std::string::npos) << tool << " " << option << ": " << run.out;
      EXPECT_EQ(run.err, "") << tool << " " << option;
    }
    const auto run = RunTool(BuildProgram(tool), {"--version"});
    EXPECT_EQ(run.exitCode, 0) << tool;
    // The whole output is compared, so the tool must print its bare name, as in "zel-links " and
    // the version, and neither the path it was run by nor a further line.
    EXPECT_EQ(run.out, std::string(tool) + " " + QB_PROJECT_VERSION + "\n");
    EXPECT_EQ(run.err, "") << tool;
  }
}

// Gives a tool one bad command line at a time and asks for status 2, a fitting message on standard
// error and nothing on standard output. The folder must still be empty at the end, which shows
// that the refused commands created no file there.
TEST(ToolCommandLine, UsageErrorsSayWhatWasWrong) {
  // Files named in the cases lie here: a check that let one through must not write elsewhere.
  testsupport::TempFolder temp;
  const std::string f = (temp / "f.dat").string();
  const std::string db = (temp / "a.mdb").string();
  const std::string ini = (temp / "f.ini").string();
  struct Case {
    const char* tool;
    std::vector<std::string> args;
    // A part of the expected message, looked up with find, so a case can give just the words that
    // matter, as "MODEL '2' is neither" does.
    const char* says;
  };
  // Several values lie one past a limit: 65536 for a port up to 65535, 256 for flags up to 255,
  // 4294967296 for 32 bits, and a login of 63 characters where 62 fit. '80x' and '0x1g' begin with
  // a valid number, so a parser that stopped at the first bad character would wrongly take them as
  // 80 and 0x1.
  const Case cases[] = {
      {"zel-station", {"--port", "70000"}, "--port: '70000' is not a number from 0 to 65535"},
      {"zel-station", {"--port", "-1"}, "--port: '-1' is not a number from 0 to 65535"},
      {"zel-station", {"--port", "80x"}, "--port: '80x' is not a number"},
      {"zel-station", {"--port"}, "--port needs a value"},
      {"zel-station", {"--protocol-version", "eight"}, "--protocol-version: 'eight' is not a number"},
      {"zel-station", {"--key-bits", "512"}, "--key-bits: '512' is not a number from 2048 to 16384"},
      {"zel-station", {"--login-result", "4294967296"}, "--login-result: '4294967296' is not a number"},
      {"zel-station", {"--listen", ""}, "--listen needs an address"},
      {"zel-station", {"--frobnicate"}, "unknown option '--frobnicate'"},
      {"zel-station-ctl", {}, "a command is needed"},
      {"zel-station-ctl", {"set", "QEN_NO_SUCH_EVENT"}, "unknown event 'QEN_NO_SUCH_EVENT'"},
      {"zel-station-ctl", {"wait", "QEN_ZEL_BRIDGE_READY_EVENT", "soon"}, "TIMEOUT_MS: 'soon' is not a number"},
      {"zel-station-ctl", {"post", "0", "0x100"}, "HWND: '0' is not a number from 1 to 2147483647"},
      {"zel-station-ctl", {"post", "12", "0x1g"}, "CODE: '0x1g' is not a number"},
      {"zel-station-ctl", {"ini", "get", ini, "General"}, "ini get takes FILE SECTION KEY"},
      {"zel-station-ctl", {"ini", "set", ini, "General", "Key", "two\nlines"}, "must each fit on one line"},
      {"zel-station-ctl", {"hold", "QEN_NO_SUCH_EVENT"}, "unknown event 'QEN_NO_SUCH_EVENT'"},
      {"zel-station-ctl", {"frob"}, "unknown command 'frob'"},
      {"zel-links", {"add", f, "alice", "10.0.0.9", "80", "admin", "abc"},
       "MODEL 'abc' is neither 0 (Uniview LAPI) nor 1 (Raysharp web API)"},
      {"zel-links", {"add", f, "alice", "10.0.0.9", "80", "admin", "2"}, "MODEL '2' is neither"},
      {"zel-links", {"add", f, "", "10.0.0.9", "80", "admin", "1"}, "LOGIN must not be empty"},
      {"zel-links", {"add", f, "alice", "", "80", "admin", "1"}, "DEVICE_HOST must not be empty"},
      {"zel-links", {"add", f, "alice", "10.0.0.9", "80", "", "1"}, "DEVICE_USER must not be empty"},
      {"zel-links", {"add", f, std::string(63, 'a'), "10.0.0.9", "80", "admin", "1"},
       "is longer than 62 characters"},
      {"zel-links", {"add", f, "alice", "10.0.0.9", "65536", "admin", "1"},
       "DEVICE_PORT: '65536' is not a number from 1 to 65535"},
      {"zel-links", {"add", f, "alice", "10.0.0.9", "80", "admin", "1", "--station", "host"},
       "--station 'host' is not HOST:PORT"},
      {"zel-links", {"add", f, "alice", "10.0.0.9", "80", "admin", "1", "--station", ":5610"},
       "the station host must not be empty"},
      {"zel-links", {"add", f, "alice", "10.0.0.9", "80", "admin", "1", "--station", "h:0"},
       "the station port: '0' is not a number from 1 to 65535"},
      {"zel-links", {"add", f, "alice"}, "add takes FILE LOGIN DEVICE_HOST DEVICE_PORT DEVICE_USER MODEL"},
      {"zel-links", {"remove", f}, "remove takes FILE LOGIN"},
      {"zel-links", {"rename", f}, "unknown command 'rename'"},
      {"zel-account", {"add", db, "5A17C0DE-0000-4D3E-8000-00000000D3A0", "admin", "6"},
       "GUID '5A17C0DE-0000-4D3E-8000-00000000D3A0' is not of the form"},
      {"zel-account", {"add", db, "{5A17C0DE-0000-4D3E-8000-00000000D3A0}", "admin", "256"},
       "FLAGS: '256' is not a number from 0 to 255"},
      {"zel-account", {"add", db, "{5A17C0DE-0000-4D3E-8000-00000000D3A0}", "", "6"}, "NAME must not be empty"},
      {"zel-account", {"add", "--overwrite", db}, "unknown option '--overwrite'"},
      {"zel-account", {"list"}, "list takes DATABASE"},
      {"zel-account", {}, "a command is needed: add, remove or list"},
      {"raysharp-sim", {"--port", "70000"}, "argument --port: '70000' is not a number from 0 to 65535"},
      {"raysharp-sim", {"--hold", "-1"}, "argument --hold: '-1' is not a number of at least 0"},
      {"raysharp-sim", {"--config", "/nonexistent/device.json"}, "cannot read /nonexistent/device.json"},
  };
  for (const Case& c : cases) {
    // Passwords on standard input, so that zel-links fails on its arguments alone.
    const auto run = RunTool(BuildProgram(c.tool), c.args, "station\nrecorder\n");
    // The command for the failure messages; the quotes keep an empty argument visible, as in
    // zel-station '--listen' ''.
    std::string shown = c.tool;
    for (const auto& arg : c.args) shown += " '" + arg + "'";
    EXPECT_EQ(run.exitCode, 2) << shown << "\n" << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << shown << "\n" << run.err;
    EXPECT_EQ(run.out, "") << shown;
  }
  EXPECT_TRUE(std::filesystem::is_empty(temp.Path()));
}

// Sets the version first by option, read back from the line of type "listening", and then by
// command while the station runs, once with a number and once without.
TEST(ToolCommandLine, StationTakesItsHelloVersionFromTheProtocolVersionOption) {
  station::StationProcess station;
  // Port 0 lets the system pick a free port, so stations running at the same time do not collide.
  // The port it got is reported in the listening line, which is why that must not be 0 below. 2048
  // is the smallest key size the option's own message allows.
  ASSERT_TRUE(station.Start({"--port", "0", "--protocol-version", "5", "--key-bits", "2048"}));
  auto listening = station.WaitForType("listening", std::chrono::seconds(5));
  // The lines below dereference the result, so the test must stop here when no such line came in
  // time.
  ASSERT_TRUE(listening);
  EXPECT_EQ((*listening)["version"].asUInt(), 5u);
  EXPECT_NE((*listening)["port"].asUInt(), 0u);

  // Both commands go out before either answer is awaited. The answers are told apart by their
  // type: "command" for the 3 that was taken, "error" for the x that was refused.
  station.Command("protocol-version 3");
  station.Command("protocol-version x");
  auto taken = station.WaitFor([](const Json::Value& line) { return line["type"] == "command"; },
                               std::chrono::seconds(5));
  auto refused = station.WaitForType("error", std::chrono::seconds(5));
  ASSERT_TRUE(taken && refused);
  EXPECT_EQ((*taken)["value"].asString(), "3");
  // The upper limit is 2^32 - 1, the largest unsigned 32-bit value.
  EXPECT_EQ((*refused)["message"].asString(), "protocol-version: 'x' is not a number from 0 to 4294967295");
}

}  // namespace
