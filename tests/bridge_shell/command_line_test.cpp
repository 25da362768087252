/*
 * Tests the two ways the bridge reads its command line. The station's rule looks for a word in the
 * argument text, or in the whole line when the arguments are too short, while a command is matched
 * on the first argument alone. The command tests use a small table of their own, whose recording
 * handler stores what it was given in g_ranWith so that a run can be compared afterwards.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/shell/bridge_commands.h"
#include "bridge/shell/command_line.h"

namespace {

TEST(CommandLine, ServiceWordRule) {
  struct Case {
    const char* arguments;
    const char* whole;
    bool runs;
  };
  // The match is case-sensitive, so "service" and "SERVICE" do not run. In the second row only the
  // arguments hold the word, which shows that they are searched themselves.
  const Case cases[] = {
      {"Service", "/opt/zel/zelbridge Service", true},
      {"--from=StationService now", "x", true},  // a substring anywhere
      {"service", "/opt/zel/zelbridge service", false},
      {"SERVICE", "zelbridge SERVICE", false},
      {"x", "/opt/Service/zelbridge x", true},  // short argument text: whole line searched
      {"", "/opt/Service/zelbridge", true},
      {"-v", "/opt/Service/zelbridge -v", false},  // two characters: arguments only
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CommandLineAsksForService(c.arguments, c.whole), c.runs) << c.arguments << " | " << c.whole;
  }
  // Both helpers join with single spaces. The argument text starts at argv[1], so a program run
  // without arguments gives an empty text.
  const char* argv[] = {"/bin/zelbridge", "a", "Service"};
  EXPECT_EQ(ArgumentText(3, argv), "a Service");
  EXPECT_EQ(WholeCommandLine(3, argv), "/bin/zelbridge a Service");
  EXPECT_EQ(ArgumentText(1, argv), "");
}

// The arguments each test command was run with.
std::vector<std::string> g_ranWith;

int RecordArguments(std::span<const char* const> arguments, const BridgeCommandContext& context) {
  // assign drops what an earlier run left, and the data folder goes last, so one vector comparison
  // covers both the arguments and the context.
  g_ranWith.assign(arguments.begin(), arguments.end());
  g_ranWith.push_back(context.dataFolder.string());
  return 7;
}

int Other(std::span<const char* const>, const BridgeCommandContext&) { return 9; }

const BridgeCommand kTestCommands[] = {
    {"status", RecordArguments, "zelbridge status [--json]   one line\n  and a second"},
    {"trust-station", Other, "zelbridge trust-station HOST"},
};

// The first word alone decides, before the station's rule: a link named "Service-7" asked
// about must not start a bridge, and a word that only resembles a command is no command.
TEST(BridgeCommands, FirstWordPicksTheCommand) {
  struct Case {
    std::vector<const char*> argv;
    const char* picked;  // null: the station's rule applies
  };
  const Case cases[] = {
      {{"zelbridge", "status"}, "status"},
      {{"zelbridge", "status", "--json", "Service-7"}, "status"},
      {{"zelbridge", "trust-station", "host"}, "trust-station"},
      {{"zelbridge", "Service", "status"}, nullptr},
      {{"zelbridge", "Status"}, nullptr},
      {{"zelbridge", "status2"}, nullptr},
      {{"zelbridge", "--status"}, nullptr},
      {{"zelbridge", ""}, nullptr},
      {{"zelbridge"}, nullptr},
  };
  for (const Case& c : cases) {
    const BridgeCommand* command =
        FindBridgeCommand(kTestCommands, static_cast<int>(c.argv.size()), c.argv.data());
    if (c.picked == nullptr) {
      // The last row has no argv[1] to print.
      EXPECT_EQ(command, nullptr) << (c.argv.size() > 1 ? c.argv[1] : "(none)");
    } else {
      ASSERT_NE(command, nullptr) << c.picked;
      EXPECT_EQ(command->word, c.picked);
    }
  }
}

TEST(BridgeCommands, RunsWithTheArgumentsAfterItsWord) {
  // "Service" after the command word is an ordinary argument and must be passed on like the
  // others.
  const char* argv[] = {"zelbridge", "status", "--json", "cam 7", "Service"};
  const BridgeCommand* command = FindBridgeCommand(kTestCommands, 5, argv);
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(RunBridgeCommand(*command, 5, argv, {"/data", "/install"}), 7);
  EXPECT_EQ(g_ranWith, (std::vector<std::string>{"--json", "cam 7", "Service", "/data"}));
  // With a count of 2 nothing follows the word, so the handler gets an empty span and only the
  // folder is recorded.
  const char* alone[] = {"zelbridge", "status"};
  EXPECT_EQ(RunBridgeCommand(*command, 2, alone, {"/d", "/i"}), 7);
  EXPECT_EQ(g_ranWith, (std::vector<std::string>{"/d"}));
}

TEST(BridgeCommands, HelpListsEachCommandsUsageLines) {
  const std::string usage = BridgeUsage(kTestCommands);
  // Usage lines are indented by seven spaces; the second line keeps its own two as well and so
  // starts after nine.
  EXPECT_NE(usage.find("\n       zelbridge status [--json]   one line\n         and a second\n"), std::string::npos)
      << usage;
  EXPECT_NE(usage.find("\n       zelbridge trust-station HOST\n"), std::string::npos) << usage;
  // The commands sit between the bridge's own lines.
  EXPECT_LT(usage.find("zelbridge --check"), usage.find("zelbridge status"));
  EXPECT_LT(usage.find("zelbridge trust-station"), usage.find("zelbridge --version"));
}

}  // namespace
