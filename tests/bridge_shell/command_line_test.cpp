#include <gtest/gtest.h>

#include "bridge/shell/command_line.h"

namespace {

TEST(CommandLine, ServiceWordRule) {
  struct Case {
    const char* arguments;
    const char* whole;
    bool runs;
  };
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
  const char* argv[] = {"/bin/zelbridge", "a", "Service"};
  EXPECT_EQ(ArgumentText(3, argv), "a Service");
  EXPECT_EQ(WholeCommandLine(3, argv), "/bin/zelbridge a Service");
  EXPECT_EQ(ArgumentText(1, argv), "");
}

}  // namespace
