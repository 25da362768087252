#pragma once
// Trace lines of one link. Each names the link by its station login ID, so that an operator
// with a thousand links can tell whose line it is, and says why when something failed.
//
// Threads: Line may be called from any thread once SetLink has run (before the link thread
// starts). Failed and LoggedIn belong to the link thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/trace.h"

class LinkTrace {
 public:
  void SetLink(std::string loginId) { m_loginId = std::move(loginId); }
  // "[ZELBridge] Link <login ID>: <text>".
  void Line(std::string_view text, platform::TraceLevel level = platform::TraceLevel::kInfo) const;
  [[gnu::format(printf, 3, 4)]] void LineF(platform::TraceLevel level, const char* format, ...) const;

  // A failed connection or login: traced when the reason differs from the last one traced
  // since the last login, so a station that stays down is one line, not one per retry.
  void Failed(std::string_view station, const std::string& reason);
  // A login the link refused itself, said in a line of its own; traced like Failed, once until
  // the reason changes or a login succeeds.
  void Refused(const std::string& line);
  // Logged in: the next failure is traced again.
  void LoggedIn() { m_lastFailure.clear(); }

 private:
  std::string m_loginId;
  std::string m_lastFailure;  // link thread
};

// A wait as a trace line says it: "30 s", "250 ms".
std::string WaitText(uint32_t ms);

// Why a connection or login failed. loginResult: the link's login result; connectError: why
// the last connection attempt failed (0: it connected); loginWaitMs: the login reply's wait.
std::string LoginFailureReason(int loginResult, int connectError, uint32_t loginWaitMs);
