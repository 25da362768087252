#include "refitter/result_log.h"

#include "platform/profile.h"
#include "platform/text_encoding.h"

namespace refitter {

std::filesystem::path ResultLogPath(const std::filesystem::path& program) {
  std::string name = program.filename().string();
  std::size_t chars = 0;
  for (char c : name) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  std::string kept(platform::Utf8Prefix(name, chars >= 4 ? chars - 4 : 0));
  return program.parent_path() / (kept + ".log");
}

void WriteResultLog(const std::filesystem::path& log, const std::string& text, int code) {
  platform::WritePrivateProfileString("Log", "ErrorWord", text, log);
  platform::WritePrivateProfileString("Log", "ErrorCode", std::to_string(code), log);
}

}  // namespace refitter
