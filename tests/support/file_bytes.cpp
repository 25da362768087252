/*
 * Reads and writes whole files in binary mode, so line ends and zero bytes pass through unchanged.
 */
#include "tests/support/file_bytes.h"

#include <fstream>
#include <sstream>
#include <system_error>

namespace testsupport {

std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::filesystem::path& file, std::string_view bytes) {
  std::error_code ec;
  // With the error code the call does not throw; a folder already there is no error.
  std::filesystem::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace testsupport
