#pragma once
// Runs a command-line program to its end, as a shell would: standard input from a text,
// standard output and error captured apart, an environment added to the test's own.
//
// Thread: blocking, on the calling thread; the child is killed and reaped at the deadline.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ToolRun {
  std::optional<int> exitCode;  // nothing when it did not end by itself before the deadline
  std::string out;
  std::string err;
};

ToolRun RunTool(const std::filesystem::path& program, const std::vector<std::string>& args,
                const std::string& input = {}, const std::map<std::string, std::string>& env = {},
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace testsupport
