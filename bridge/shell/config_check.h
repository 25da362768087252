#pragma once
// zelbridge --check: reads everything the bridge reads at start-up (ZELBridge.dat with its key
// file, ZELBridge.pins, ZELBridge.ini, ZELSvr.ini, VERERIZO.INI, the language file and the
// account database) and reports each finding with its file, the way a server's configuration
// test does: every pinned key, and the secret files (link file, key file, pins) that others may
// read or change. It changes nothing: no folder or key is made, no file is moved or written.
//
// Runs on the main thread before anything else of the bridge.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bridge/config/settings_files.h"

struct CheckFinding {
  enum class Kind { kOk, kNote, kProblem };
  Kind kind = Kind::kOk;
  std::filesystem::path file;
  std::string text;
};

// Every finding, in the order of the files above.
[[nodiscard]] std::vector<CheckFinding> CheckBridgeFiles(const BridgeFolders& folders);

// Prints the findings, one line each ("FILE: ok (...)", "FILE: note: ...", "FILE: problem: ..."),
// and a last line with the count; returns the exit status: 0 without problems, else 1.
[[nodiscard]] int RunConfigCheck(const BridgeFolders& folders, std::FILE* out);
