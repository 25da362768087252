#pragma once
// The installed program's file version against the versions a patch accepts. Pure functions
// apart from GetFileVersionString; any thread.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace refitter {

// FileVersion text of the program (platform/file_version.h), at most 259 characters; empty
// when it has none.
std::string GetFileVersionString(const std::filesystem::path& program);

// c1..c4 of a version text: spaces removed, split at "," when there is one, else at ".", each
// part by the atoi rule, missing parts 0. "18, 4, 1, 3" and "18.4.1.3" both give 18 4 1 3.
std::array<int, 4> VersionComponents(std::string_view text);

// The alternatives of a CheckVersion value: the pieces between runs of the characters ' ',
// 'o' and 'r'. An empty value has none; a value ending in such a run ends with an empty one.
std::vector<std::string_view> VersionAlternatives(std::string_view checkVersion);

// True when some alternative and the installed version, formatted with as many parts as the
// alternative has dots plus one, contain one another (the longer contains the shorter).
[[nodiscard]] bool VersionAccepted(std::string_view fileVersionText, std::string_view checkVersion);

}  // namespace refitter
