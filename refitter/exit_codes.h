#pragma once
// The end codes of a patch run, which are also the program's exit status. The result log
// carries the code of every silent run that got as far as taking the run lock.

#include <string>

namespace refitter {

inline constexpr int kEndOk = 0;
inline constexpr int kEndUsage = 2;
inline constexpr int kEndNotFound = 3;
inline constexpr int kEndVersion = 5;
inline constexpr int kEndCopyFailed = 6;
inline constexpr int kEndBrokenPatch = 7;
inline constexpr int kEndAnotherRun = 8;
inline constexpr int kEndLogNotWritten = 9;

// Each code and its meaning, one line each, for the help text.
std::string ExitCodeTable();

}  // namespace refitter
