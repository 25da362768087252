#pragma once
// The result log: an INI file beside the program, section [Log], keys ErrorWord and
// ErrorCode. Its name is the program's file name without its last four characters plus
// ".log", whatever those characters are (patch.bin writes patch.log).
//
// A silent run removes the previous run's log before it starts, so that a run which ends
// without a log of its own never leaves an old success behind, and writes its own log in one
// atomic replacement at its end: a reader finds no log, or a whole one.

#include <filesystem>
#include <optional>
#include <string>

#include "refitter/file_fault.h"

namespace refitter {

std::filesystem::path ResultLogPath(const std::filesystem::path& program);

// Removes the log, and the temporaries of an interrupted write of it; a log that is not there
// is no fault. Call it holding the run lock.
[[nodiscard]] std::optional<FileFault> RemoveResultLog(const std::filesystem::path& log);

// Replaces the log by one holding [Log] ErrorWord = text and ErrorCode = code. Line breaks and
// other control characters in text become blanks, so the text stays one value.
[[nodiscard]] std::optional<FileFault> WriteResultLog(const std::filesystem::path& log, const std::string& text, int code);

}  // namespace refitter
