#pragma once
// Whole-file reads and writes for test fixtures.

#include <filesystem>
#include <string>
#include <string_view>

namespace testsupport {

// The file's bytes; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& file);
// Writes the bytes over the file, creating its folders.
void WriteFile(const std::filesystem::path& file, std::string_view bytes);

}  // namespace testsupport
