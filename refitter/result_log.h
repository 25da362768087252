#pragma once
// The result log: an INI file beside the program, section [Log], keys ErrorWord and
// ErrorCode. Its name is the program's file name without its last four characters plus
// ".log", whatever those characters are (patch.bin writes patch.log).

#include <filesystem>
#include <string>

namespace refitter {

std::filesystem::path ResultLogPath(const std::filesystem::path& program);

// ErrorWord first, then ErrorCode; the results are not checked.
void WriteResultLog(const std::filesystem::path& log, const std::string& text, int code);

}  // namespace refitter
