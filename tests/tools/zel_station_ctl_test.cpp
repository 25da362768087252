// zel-station-ctl against real settings files, events and window handles: every failure says
// why.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bridge/shell/bridge_events.h"
#include "bridge/support/named_objects.h"
#include "tests/support/file_bytes.h"
#include "tests/support/program_process.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tool_run.h"

namespace {

namespace fs = std::filesystem;
using testsupport::BuildProgram;
using testsupport::RunTool;
using testsupport::ToolRun;

ToolRun Ctl(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  return RunTool(BuildProgram("zel-station-ctl"), args, {}, env);
}

TEST(ZelStationCtlTest, IniFailuresSayWhy) {
  testsupport::TempFolder temp;
  const fs::path ini = temp / "ZELSvr.ini";
  testsupport::WriteFile(ini, "[General]\nBridgehWnd=42\n");
  fs::create_directory(temp / "folder.ini");
  testsupport::WriteFile(temp / "plain", "x");
  // 4194305 bytes, one more than 4 MiB, so the file is just over the size that the refusal names.
  testsupport::WriteFile(temp / "huge.ini", std::string(4 * 1024 * 1024 + 1, ';'));

  // The rows run in order and share one file: the second needs BridgehID to be absent, the next to
  // last writes it and the last reads it back. An empty says demands an empty error output;
  // otherwise the text has to occur somewhere in it. The first row asks in lower case for a key
  // stored as BridgehWnd, so lookups have to ignore case.
  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::string out;
    std::string says;
  } cases[] = {
      {{"ini", "get", ini.string(), "general", "bridgehwnd"}, 0, "42\n", ""},
      {{"ini", "get", ini.string(), "General", "BridgehID"}, 1, "", ini.string() + " has no key BridgehID in [General]"},
      {{"ini", "get", (temp / "none.ini").string(), "General", "BridgehWnd"}, 1, "",
       (temp / "none.ini").string() + ": No such file or directory"},
      {{"ini", "get", (temp / "huge.ini").string(), "General", "BridgehWnd"}, 1, "", "larger than 4 MiB"},
      {{"ini", "set", (temp / "no/folder/ZELSvr.ini").string(), "General", "BridgehID", "x"}, 1, "",
       "folder " + (temp / "no/folder").string() + ": No such file or directory"},
      {{"ini", "set", (temp / "plain/ZELSvr.ini").string(), "General", "BridgehID", "x"}, 1, "",
       (temp / "plain").string() + " is not a folder"},
      {{"ini", "set", (temp / "folder.ini").string(), "General", "BridgehID", "x"}, 1, "",
       (temp / "folder.ini").string() + " is not a regular file"},
      {{"ini", "set", ini.string(), "General", "BridgehID", "{00000000-0000-0000-0000-000000000001}"}, 0, "", ""},
      {{"ini", "get", ini.string(), "General", "BridgehID"}, 0, "{00000000-0000-0000-0000-000000000001}\n", ""},
  };
  for (const auto& c : cases) {
    const ToolRun run = Ctl(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.args[1] << " " << c.args[2];
    EXPECT_EQ(run.out, c.out) << c.args[1] << " " << c.args[2];
    if (c.says.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
  }
  // Compares the whole file: the old lines keep their bytes and spelling, and the new key goes in
  // after the last key of its section.
  EXPECT_EQ(testsupport::ReadFile(ini), "[General]\nBridgehWnd=42\nBridgehID={00000000-0000-0000-0000-000000000001}\n");
}

TEST(ZelStationCtlTest, EventsAndPostsReportWhatHappened) {
  // The process id keeps test processes that run at the same time from meeting on the same event
  // names.
  const std::string space = "ctl." + std::to_string(::getpid()) + ".";
  // The tool runs get the namespace through env, while this process sets the variable just for the
  // opening of its own handle.
  const std::map<std::string, std::string> env = {{"QB_NAMESPACE", space}};
  ::setenv("QB_NAMESPACE", space.c_str(), 1);
  // Held open here, so that what one run sets the next one sees.
  auto start = OpenNamedEvent(kServiceStartEventName, true);
  ::unsetenv("QB_NAMESPACE");
  ASSERT_TRUE(start);

  const ToolRun timedOut = Ctl({"wait", kServiceStartEventName, "50"}, env);
  EXPECT_EQ(timedOut.exitCode, 1);
  EXPECT_EQ(timedOut.err, std::string("zel-station-ctl: ") + kServiceStartEventName + " was not signalled within 50 ms\n");
  ASSERT_EQ(Ctl({"set", kServiceStartEventName}, env).exitCode, 0);
  // A zero timeout asks for the state without waiting. The tool's wait below still succeeds after
  // this one, so a successful wait must leave the event set until reset clears it.
  EXPECT_TRUE(start->Wait(0));
  EXPECT_EQ(Ctl({"wait", kServiceStartEventName, "5000"}, env).exitCode, 0);
  ASSERT_EQ(Ctl({"reset", kServiceStartEventName}, env).exitCode, 0);
  EXPECT_FALSE(start->Wait(0));

  // The handle is one that no window is expected to hold, so the post itself has to fail, not the
  // reading of its hexadecimal message number.
  const ToolRun posted = Ctl({"post", "2147483000", "0x100"}, env);
  EXPECT_EQ(posted.exitCode, 1);
  EXPECT_NE(posted.err.find("no window 2147483000 took the message"), std::string::npos) << posted.err;
}

}  // namespace
