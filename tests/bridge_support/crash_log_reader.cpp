/*
 * Checks a whole log text and turns it into LogEntry records, one for each DUMP line. Lines hands
 * out the text line by line, the lambda expect matches the next one against a regular expression,
 * and the captures left in m are copied into the entry before another line is read. The first
 * mismatch stops the parse with a message in error; entries completed before it stay in the
 * vector, which is appended to and not cleared.
 */
#include "tests/bridge_support/crash_log_reader.h"

#include <regex>

namespace crashtest {
namespace {

const char* const kDate = R"((\d{4}/\d{2}/\d{2}-\d{2}:\d{2}:\d{2}))";

class Lines {
 public:
  // Keeps a reference, so the text must outlive this object.
  explicit Lines(const std::string& text) : m_text(text) {}

  // Splits at CR LF and drops the pair: "a\r\n\r\nb" gives "a", an empty line, "b", then false. A
  // tail without CR LF is still handed out, but sets m_unterminated.
  bool Next(std::string& line) {
    if (m_at >= m_text.size()) return false;
    const size_t end = m_text.find("\r\n", m_at);
    if (end == std::string::npos) {
      line = m_text.substr(m_at);
      m_at = m_text.size();
      m_unterminated = true;
      return true;
    }
    line = m_text.substr(m_at, end - m_at);
    m_at = end + 2;
    return true;
  }
  bool Unterminated() const { return m_unterminated; }

 private:
  const std::string& m_text;
  size_t m_at = 0;
  bool m_unterminated = false;
};

// The expressions let through 1 to 16 hex digits, so stoull has something to read and the value
// fits 64 bits.
uint64_t Hex(const std::string& digits) { return std::stoull(digits, nullptr, 16); }

}  // namespace

bool ParseCrashLog(const std::string& text, std::vector<LogEntry>& entries, std::string& error) {
  const std::regex dump(std::string(R"(DUMP\(1\.0\.0\.1\)-)") + kDate + R"(\.(\d{3}))");
  const std::regex moduleName("ModuleName:(.+)");
  const std::regex startTime(std::string("StartTime-") + kDate);
  const std::regex moduleLibrary("ModuleLibrary:(.+)");
  const std::regex mapBuilt(std::string("MapBuilt:") + kDate);
  const std::regex address("Adress:0x([0-9A-F]{16})-0x([0-9A-F]{16})");
  const std::regex code("ExceptionCode:0x([0-9A-F]{1,8})");
  const std::regex flags("ExceptionFlags:0x([0-9A-F]{1,8})");
  const std::regex exceptionAddress("ExceptionAddress:0x([0-9A-F]{16})");
  const std::regex parameters("NumberParameters:0x([0-9A-F]{1,8})");

  Lines lines(text);
  std::string line;
  std::smatch m;
  // m holds iterators into line, so its captures are good only until line changes. When the text
  // has run out, line keeps its previous content and that is what the message quotes.
  auto expect = [&](const std::regex& form, const char* what) {
    if (!lines.Next(line) || line.size() > 299 || !std::regex_match(line, m, form)) {
      error = std::string("expected ") + what + ", got \"" + line + "\"";
      return false;
    }
    return true;
  };

  while (lines.Next(line)) {
    LogEntry entry;
    if (!std::regex_match(line, m, dump)) {
      error = "expected the DUMP line, got \"" + line + "\"";
      return false;
    }
    entry.crashTime = m[1].str() + "." + m[2].str();
    if (!expect(moduleName, "ModuleName")) return false;
    entry.executable = m[1];
    if (!expect(startTime, "StartTime")) return false;
    entry.startTime = m[1];
    if (!expect(moduleLibrary, "ModuleLibrary")) return false;
    entry.module = m[1];
    if (!lines.Next(line)) {
      error = "entry ends after ModuleLibrary";
      return false;
    }
    // MapBuilt is optional: this line is either MapBuilt, with Adress after it, or Adress itself.
    // Both ways leave the address captures in m for the two Hex calls below.
    if (std::regex_match(line, m, mapBuilt)) {
      if (entry.module == "Unknown File") {
        error = "MapBuilt without a module";
        return false;
      }
      entry.mapBuilt = m[1];
      if (!expect(address, "Adress")) return false;
    } else if (!std::regex_match(line, m, address)) {
      error = "expected Adress, got \"" + line + "\"";
      return false;
    }
    entry.rangeStart = Hex(m[1]);
    entry.rangeEnd = Hex(m[2]);
    if (!expect(code, "ExceptionCode")) return false;
    entry.code = static_cast<uint32_t>(Hex(m[1]));
    if (!expect(flags, "ExceptionFlags")) return false;
    entry.flags = static_cast<uint32_t>(Hex(m[1]));
    if (!expect(exceptionAddress, "ExceptionAddress")) return false;
    entry.address = Hex(m[1]);
    if (!expect(parameters, "NumberParameters")) return false;
    entry.parameterCount = static_cast<uint32_t>(Hex(m[1]));
    if (!lines.Next(line) || !line.empty()) {
      error = "entry not closed by an empty line";
      return false;
    }
    entries.push_back(entry);
  }
  if (lines.Unterminated()) {
    error = "last line without CR LF";
    return false;
  }
  return true;
}

}  // namespace crashtest
