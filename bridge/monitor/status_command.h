#pragma once
// `zelbridge status [--json] [LINK...]`: asks the running bridge of this data folder and object
// namespace how its links stand, and prints a table (or, with --json, the bridge's JSON). Its
// exit status is that of a monitoring check (health/status_report.h); 3 also for a wrong
// command line or a link name that names no link.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <span>

namespace monitor {

int StatusCommand(std::span<const char* const> arguments, const std::filesystem::path& dataFolder, std::FILE* out,
                  std::FILE* err, std::chrono::milliseconds limit = std::chrono::seconds(10));

inline constexpr char kStatusUsage[] =
    "zelbridge status [--json] [LINK...]\n"
    "                              how the running bridge's links stand (all, or those named):\n"
    "                              a table, or its JSON; exit 0 every enabled link healthy,\n"
    "                              1 some not, 2 none, 3 no bridge answers";

}  // namespace monitor
