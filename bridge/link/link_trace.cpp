/*
 * Writes a link's trace lines and words the reasons for failed logins. Formatted, failure and
 * refusal lines all go out through Line, which puts the login ID in front. Failed and Refused
 * share one remembered text, so a repeat is silent until another text replaces it or a login
 * clears it.
 */
#include "bridge/link/link_trace.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <system_error>

#include "bridge/link/login_credentials.h"
#include "libs/tcplane/tcplane.h"

void LinkTrace::Line(std::string_view text, platform::TraceLevel level) const {
  std::string line = "[ZELBridge] Link " + m_loginId + ": ";
  line += text;
  platform::OutputDebugString(line, level);
}

void LinkTrace::LineF(platform::TraceLevel level, const char* format, ...) const {
  char buffer[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (n < 0) return;
  // vsnprintf returns the full length even when it cut the text: for 600 characters the view
  // covers the 511 in the buffer, without the terminator.
  Line(std::string_view(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof(buffer) - 1)), level);
}

void LinkTrace::Failed(std::string_view station, const std::string& reason) {
  if (reason == m_lastFailure) return;
  m_lastFailure = reason;
  std::string text = "cannot log in at station ";
  text += station;
  text += ": ";
  text += reason;
  Line(text, platform::TraceLevel::kWarning);
}

void LinkTrace::Refused(const std::string& line) {
  if (line == m_lastFailure) return;
  m_lastFailure = line;
  Line(line, platform::TraceLevel::kWarning);
}

// Only whole seconds are shortened, so 1500 gives "1500 ms" and 0 gives "0 s".
std::string WaitText(uint32_t ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

std::string LoginFailureReason(int loginResult, int connectError, uint32_t loginWaitMs) {
  switch (loginResult) {
    case zel::kLoginFailed:
      if (connectError == kWsErrorHostNotFound) return "host not found";
      if (connectError != 0) return std::generic_category().message(connectError);
      return "the connection ended during the login";
    case zel::kLoginVersionRefused:
      return "the station does not accept this version";
    case zel::kLoginWrongCredentials:
    case zel::kLoginWrongCredentials2:
      return "wrong login ID or password";
    case zel::kLoginDisabled:
      return "the account is disabled";
    case zel::kLoginNoReply:
      return "no answer to the login within " + WaitText(loginWaitMs);
    case zel::kLoginKeyProblem:
      return "the station's key cannot be used";
    default:
      // The number is the link's own result, not the station's: a station answer of 4 reads
      // "result 5" here.
      return "the station refused the login (result " + std::to_string(loginResult) + ")";
  }
}
