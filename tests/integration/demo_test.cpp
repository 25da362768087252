// The demo a newcomer runs first: both recorder families reach the station through the real
// bridge and their first alarms arrive, and the bridge ends cleanly.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/program_process.h"
#include "tests/support/tool_run.h"

namespace {

TEST(Demo, BothRecordersRegisterTheirFirstAlarmsArriveAndTheBridgeEndsCleanly) {
  const std::filesystem::path build = testsupport::BuildProgram("zelbridge").parent_path().parent_path();
  // Long enough for the scenario's first alarm of each recorder (4 s and 7 s after registration).
  const auto run = testsupport::RunTool(QB_DEMO_SCRIPT, {build.string(), "--seconds", "10"}, {}, {},
                                        std::chrono::seconds(60));
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  for (const char* line : {"raysharp recorder registered: 4 channels", "uniview  recorder registered: 4 channels",
                           "raysharp status: alarm on CH2", "uniview  status: alarm on CH1",
                           "bridge    ended with code 0"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }
}

}  // namespace
