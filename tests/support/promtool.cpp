/*
 * Feeds the text to promtool on standard input and turns any result but status 0, a failed start
 * included, into a message.
 */
#include "tests/support/promtool.h"

#include "tests/support/tool_run.h"

namespace testsupport {

std::optional<std::string> PromtoolCheckMetrics(const std::string& text) {
  const ToolRun run = RunTool("/usr/bin/promtool", {"check", "metrics"}, text);
  if (run.exitCode == 0) return std::nullopt;
  return "promtool " + (run.exitCode ? "ended with " + std::to_string(*run.exitCode) : std::string("did not end")) +
         ": " + run.out + run.err;
}

}  // namespace testsupport
