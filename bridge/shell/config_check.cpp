/*
 * Examines the bridge's folders, link file, pins, settings, language file and account database,
 * and reports what it finds. CheckBridgeFiles runs the checks in a fixed order; they append to one
 * shared Findings list, and a problem in one does not keep the next from running. The one result
 * passed between checks is the station user's identity, read from the station's settings and then
 * looked up in the account database. RunConfigCheck prints the list in that order and turns it
 * into an exit status, which depends on the problems alone and not on the notes.
 */
#include "bridge/shell/config_check.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <cerrno>
#include <cstring>
#include <map>

#include "bridge/config/link_store.h"
#include "bridge/config/pin_store.h"
#include "bridge/monitor/health_monitor.h"
#include "bridge/monitor/metrics_endpoint.h"
#include "libs/qbcmsact/qbcmsact.h"
#include "platform/folders.h"
#include "platform/ini_document.h"
#include "platform/profile.h"
#include "platform/unique_fd.h"

namespace {

namespace fs = std::filesystem;
using Kind = CheckFinding::Kind;

// A BridgehID shorter than this counts as not set, so "ab" is treated like a missing entry.
constexpr std::size_t kMinIdentityChars = 3;

// Collects the findings in the order the checks add them, which is also the order they are printed
// in. Take moves the list out, so it belongs after the last check.
class Findings {
 public:
  void Add(Kind kind, const fs::path& file, std::string text) { m_list.push_back({kind, file, std::move(text)}); }
  std::vector<CheckFinding> Take() { return std::move(m_list); }

 private:
  std::vector<CheckFinding> m_list;
};

// Missing is kept apart from unreadable because the callers judge them differently: a missing file
// is a note or not mentioned at all, an unreadable one is a problem.
enum class TextFile { kMissing, kRead, kUnreadable };

// The whole of a small settings file, read the way the profile layer reads it.
TextFile ReadSettingsFile(const fs::path& file, std::string& text, std::string& error) {
  // O_NONBLOCK keeps the check from hanging if the path is a FIFO: opening one for reading would
  // otherwise wait for a writer.
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    // Just ENOENT means missing. Other failures, such as a denied permission, are reported with
    // their reason.
    if (errno == ENOENT) return TextFile::kMissing;
    error = std::strerror(errno);
    return TextFile::kUnreadable;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof(buffer));
    // A signal interrupted the read before it delivered data; the same read is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      return TextFile::kUnreadable;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Tested after each chunk, so a file that never ends is given up at most one buffer past the
    // limit. The text read so far stays in the caller's string, and the callers ignore it on
    // kUnreadable.
    if (text.size() > platform::kMaxProfileBytes) {
      error = "larger than the settings files may be";
      return TextFile::kUnreadable;
    }
  }
  return TextFile::kRead;
}

void CheckFolder(Findings& findings, const fs::path& folder, const char* role) {
  std::error_code ec;
  // The error_code overload returns false where the other would throw, so a failed lookup becomes
  // a finding and the remaining checks still run.
  if (!fs::is_directory(folder, ec)) {
    findings.Add(Kind::kNote, folder, std::string(role) + " is missing; the bridge makes it at start-up");
    return;
  }
  // access() answers for the real user id of this process, so the result describes the bridge only
  // when the check runs under the bridge's account.
  if (::access(folder.c_str(), W_OK) != 0) {
    findings.Add(Kind::kProblem, folder,
                 std::string(role) + " is not writable by this account: " + std::strerror(errno));
    return;
  }
  findings.Add(Kind::kOk, folder, role);
}

// The first three states leave no records to look at and return. A cut file goes on after its
// problem is noted, so the records that could be read are checked as well.
void CheckLinkFile(Findings& findings, const fs::path& file) {
  const LinkStoreReading reading = ReadLinkStore(file);
  switch (reading.state) {
    case LinkStoreState::kMissing:
      findings.Add(Kind::kNote, file, "missing: no links yet");
      return;
    case LinkStoreState::kEmpty:
      findings.Add(Kind::kNote, file, "empty: no links");
      return;
    case LinkStoreState::kUnreadable:
      findings.Add(Kind::kProblem, file, "cannot be read (" + reading.reason + "); the bridge would set it aside");
      return;
    case LinkStoreState::kCut:
      findings.Add(Kind::kProblem, file, reading.reason + "; the bridge would keep a copy of the original");
      break;
    case LinkStoreState::kRead:
      break;
  }
  if (reading.unreadablePasswords > 0) {
    // A usable key that still fails to open passwords points to a mismatch; otherwise the state of
    // the key file itself is the explanation.
    const std::string why = reading.key.state == KeyFileState::kUsable
                                ? std::string(kKeyFileName) + " does not open them (another machine id or key)"
                                : std::string(kKeyFileName) + " is " + reading.key.Describe();
    findings.Add(Kind::kProblem, file,
                 std::to_string(reading.unreadablePasswords) + " stored password(s) cannot be opened: " + why);
  }
  std::map<std::string, int> seen;
  int enabled = 0;
  for (const tagZELClientData& record : reading.records) {
    const std::string login = FieldText(record.szStationLoginId);
    if (login.empty()) findings.Add(Kind::kProblem, file, "a link has no station login ID");
    if (record.nModel != kModelUniview && record.nModel != kModelRaysharp) {
      findings.Add(Kind::kProblem, file,
                   "link '" + login + "': unknown recorder model " + std::to_string(record.nModel) +
                       "; it will not start");
    }
    if (FieldText(record.szDeviceAddress).empty()) {
      findings.Add(Kind::kProblem, file, "link '" + login + "' has no recorder address");
    }
    // Comparing with exactly 2 gives one note per login, however many copies there are: for three
    // copies the counter goes 1, 2, 3 and only the second adds it.
    if (++seen[RecordKey(record)] == 2) {
      findings.Add(Kind::kNote, file, "link '" + login + "' is stored more than once; the last one is used");
    }
    // Only bit 0 decides: a value of 3 counts as enabled, 2 does not.
    if (record.wEnabled & 1) ++enabled;
  }
  // Added even when problems were found above; an ok finding does not cancel them, since the exit
  // status counts problems.
  findings.Add(Kind::kOk, file,
               std::to_string(seen.size()) + " link(s), " + std::to_string(enabled) + " enabled");
}



// The secret files hold what opens the passwords or decides whom they go to: nobody but the
// bridge's account (and, where the installation says so, its group) may read them, and nobody
// else may change them.
void CheckSecretFileMode(Findings& findings, const fs::path& file) {
  struct stat info {};
  // No finding for a file whose mode cannot be had; whether it exists is not this function's
  // question. stat() follows symbolic links, so the mode is that of the target.
  if (::stat(file.c_str(), &info) != 0) return;
  // Drops the file type and keeps the permission and special bits, at most four octal digits,
  // which fit the buffer. Mode 0644 gives one problem (readable), 0666 gives two, and 0640 none,
  // because group bits are not judged here.
  const unsigned mode = info.st_mode & 07777;
  char octal[8];
  std::snprintf(octal, sizeof(octal), "%04o", mode);
  if ((mode & S_IWOTH) != 0) {
    findings.Add(Kind::kProblem, file,
                 std::string("writable by others (mode ") + octal + "): chmod o-w " + file.string());
  }
  if ((mode & S_IROTH) != 0) {
    findings.Add(Kind::kProblem, file,
                 std::string("readable by others (mode ") + octal + "): chmod o-rwx " + file.string());
  }
}

// Separate from CheckLinkFile, which returns early for a missing, empty or unreadable file; the
// modes are looked at in those cases too. The key file is expected in the same folder as the link
// file.
void CheckLinkFileModes(Findings& findings, const fs::path& file) {
  CheckSecretFileMode(findings, file);
  CheckSecretFileMode(findings, file.parent_path() / kKeyFileName);
}

void CheckPinFile(Findings& findings, const fs::path& file) {
  const trust::PinFileReading reading = trust::ReadPinFile(file);
  switch (reading.state) {
    case trust::PinFileReading::State::kMissing:
      findings.Add(Kind::kNote, file, "missing: no key pinned yet (links pin the first key they log in with)");
      return;
    case trust::PinFileReading::State::kUnreadable:
      findings.Add(Kind::kProblem, file, reading.problem + "; links would log in nowhere");
      return;
    case trust::PinFileReading::State::kRead:
      break;
  }
  // A faulty line does not hide the others: each fault is a problem with its line number, and the
  // pins that were understood are still listed below.
  for (const trust::PinFault& fault : reading.faults) {
    findings.Add(Kind::kProblem, file, "line " + std::to_string(fault.line) + " is not a pin (" + fault.reason + ")");
  }
  for (const trust::Pin& pin : reading.pins) {
    findings.Add(Kind::kOk, file,
                 std::string(trust::PinKindWord(pin.kind)) + " " + pin.endpoint + " " + pin.fingerprint.Text());
  }
  findings.Add(Kind::kOk, file, std::to_string(reading.pins.size()) + " pinned key(s)");
  CheckSecretFileMode(findings, file);
}

// `[Metrics] Listen` as the bridge would listen on it: HOST:PORT that resolves; an address
// beyond this machine is allowed, and said.
void CheckMetricsListen(Findings& findings, const fs::path& file, const std::string& listen) {
  const std::optional<monitor::ListenAddress> address = monitor::ParseListenAddress(listen);
  if (!address) {
    findings.Add(Kind::kProblem, file,
                 "[Metrics] Listen=" + listen + " is not HOST:PORT ([::1]:PORT for IPv6); no metrics would be served");
    return;
  }
  addrinfo hints{};
  // The port is passed as digits, so no service name is looked up, and SOCK_STREAM keeps the
  // answer to stream addresses. The host may be a name, in which case the call can wait for the
  // resolver.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // getaddrinfo returns its error code instead of setting errno, hence gai_strerror below.
  const int error = ::getaddrinfo(address->host.c_str(), std::to_string(address->port).c_str(), &hints, &found);
  if (error != 0 || found == nullptr) {
    findings.Add(Kind::kProblem, file,
                 "[Metrics] Listen=" + listen + ": cannot resolve " + address->host + " (" + ::gai_strerror(error) +
                     "); no metrics would be served");
    return;
  }
  // The bridge listens on the first address, as here.
  bool loopback = false;
  if (found->ai_family == AF_INET) {
    loopback = (ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr) >> 24) == 127;
  } else if (found->ai_family == AF_INET6) {
    loopback = IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr);
  }
  ::freeaddrinfo(found);
  if (!loopback) {
    findings.Add(Kind::kNote, file, "[Metrics] Listen=" + listen + " serves the metrics beyond this machine");
    return;
  }
  findings.Add(Kind::kOk, file, "metrics on " + listen);
}

void CheckBridgeIni(Findings& findings, const fs::path& file) {
  std::string text, error;
  switch (ReadSettingsFile(file, text, error)) {
    case TextFile::kMissing:
      findings.Add(Kind::kNote, file, "missing: the listener port is 24000");
      return;
    case TextFile::kUnreadable:
      findings.Add(Kind::kProblem, file, "cannot be read: " + error);
      return;
    case TextFile::kRead:
      break;
  }
  const platform::IniDocument settings = platform::IniDocument::Parse(text);
  const auto port = settings.Lookup("Svr", "Port");
  // The 0 for an absent entry is only a filler: the test below asks for port first, so an absent
  // entry is reported as the default and not as a bad port. "70000" is a problem because it
  // exceeds 65535.
  const int portValue = port ? platform::ParseProfileInt(*port) : 0;
  if (port && (portValue == 0 || portValue > 65535)) {
    findings.Add(Kind::kProblem, file, "[Svr] Port=" + *port + " is not a TCP port");
  } else {
    findings.Add(Kind::kOk, file, port ? "listener port " + *port : "listener port 24000");
  }
  // An empty Listen is treated like an absent one and gets no finding.
  if (const auto listen = settings.Lookup("Metrics", "Listen"); listen && !listen->empty()) {
    CheckMetricsListen(findings, file, *listen);
  }
  // Absent or empty is accepted silently here too; only a text that ParseDownSeconds rejects is a
  // problem, shown with the default period in seconds.
  if (const auto down = settings.Lookup("Health", "DownSeconds"); down && !down->empty() &&
                                                                   !monitor::ParseDownSeconds(*down)) {
    findings.Add(Kind::kProblem, file,
                 "[Health] DownSeconds=" + *down + " is not a number of seconds from 1 up; the bridge would use " +
                     std::to_string(monitor::HealthMonitor::kDefaultDownPeriod.count()));
  }
}

// The station's current user; empty when there is none.
std::string CheckStationIni(Findings& findings, const fs::path& file) {
  std::string text, error;
  switch (ReadSettingsFile(file, text, error)) {
    case TextFile::kMissing:
      findings.Add(Kind::kNote, file, "missing: the station has named no current user, so nobody may change links");
      return {};
    case TextFile::kUnreadable:
      findings.Add(Kind::kProblem, file, "cannot be read: " + error);
      return {};
    case TextFile::kRead:
      break;
  }
  // An absent entry becomes an empty string, so the length test below covers both absent and too
  // short.
  const std::string identity =
      platform::IniDocument::Parse(text).Lookup("General", "BridgehID").value_or(std::string());
  if (identity.size() < kMinIdentityChars) {
    findings.Add(Kind::kNote, file, "[General] BridgehID is not set: nobody may change links until the station sets it");
    // An empty result tells CheckAccountDatabase to leave out the user lookup.
    return {};
  }
  findings.Add(Kind::kOk, file, "current station user " + identity);
  return identity;
}

void CheckLanguageOverride(Findings& findings, const fs::path& file) {
  std::string text, error;
  switch (ReadSettingsFile(file, text, error)) {
    case TextFile::kMissing:
      // No finding: the override is optional.
      return;
    case TextFile::kUnreadable:
      findings.Add(Kind::kProblem, file, "cannot be read: " + error);
      return;
    case TextFile::kRead:
      break;
  }
  const auto language = platform::IniDocument::Parse(text).Lookup("General", "Lang");
  findings.Add(Kind::kOk, file, language ? "language " + *language : "no language override");
}

void CheckLanguageFile(Findings& findings, const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    findings.Add(Kind::kProblem, file, "missing: the window shows built-in English texts only");
    return;
  }
  pugi::xml_document document;
  // This shows only that the file is well-formed XML; which texts it holds is not examined. The
  // byte offset helps to find the faulty place.
  const pugi::xml_parse_result parsed = document.load_file(file.c_str());
  if (!parsed) {
    findings.Add(Kind::kProblem, file,
                 std::string("cannot be parsed: ") + parsed.description() + " at byte " +
                     std::to_string(parsed.offset));
    return;
  }
  findings.Add(Kind::kOk, file, "language file");
}

// Existence and read permission are tested first, so that these causes get their own message
// before the lookup, whose null result cannot tell an unknown user from a file of another kind.
void CheckAccountDatabase(Findings& findings, const fs::path& file, const std::string& identity) {
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    findings.Add(Kind::kProblem, file, "missing: nobody may change or stop links");
    return;
  }
  if (::access(file.c_str(), R_OK) != 0) {
    findings.Add(Kind::kProblem, file, std::string("cannot be read: ") + std::strerror(errno));
    return;
  }
  if (identity.empty()) {
    findings.Add(Kind::kOk, file, "account database");
    return;
  }
  // The result is owned here and is released once, after the finding has copied the name out of
  // it.
  AC_USERINFO* user = AC_GetUserByGUID(file.c_str(), identity.c_str());
  if (user == nullptr) {
    findings.Add(Kind::kProblem, file, "holds no user " + identity + " (or is not an account database)");
    return;
  }
  // A null name is replaced by "", since a string must not be built from a null pointer. The two
  // rights are independent bits, so a user with both reads "user NAME, may configure, may stop".
  findings.Add(Kind::kOk, file,
               std::string("user ") + (user->szUserName != nullptr ? user->szUserName : "") +
                   ((user->bFlags & kAccountMayConfigure) != 0 ? ", may configure" : "") +
                   ((user->bFlags & kAccountMayStop) != 0 ? ", may stop" : ""));
  AC_FreeUserInfo(user);
}

const char* KindText(Kind kind) {
  switch (kind) {
    case Kind::kOk:
      return "ok";
    case Kind::kNote:
      return "note";
    case Kind::kProblem:
      return "problem";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

}  // namespace

std::vector<CheckFinding> CheckBridgeFiles(const BridgeFolders& folders) {
  Findings findings;
  CheckFolder(findings, folders.data, "data folder");
  CheckLinkFile(findings, folders.LinkStoreFile());
  CheckLinkFileModes(findings, folders.LinkStoreFile());
  CheckPinFile(findings, folders.PinFile());
  CheckBridgeIni(findings, folders.BridgeIniFile());
  CheckFolder(findings, folders.install, "install folder");
  // Must come before CheckAccountDatabase, which needs the identity.
  const std::string identity = CheckStationIni(findings, folders.StationIniFile());
  // This file lies in the platform's Windows folder, not in one of the bridge's own folders.
  CheckLanguageOverride(findings, platform::WindowsFolder() / "VERERIZO.INI");
  CheckLanguageFile(findings, folders.LanguageFile());
  CheckAccountDatabase(findings, folders.AccountDatabaseFile(), identity);
  return findings.Take();
}

// Prints one line per finding, then a closing line, and returns 0 or 1 for use as the exit status.
// Three notes and no problem still end in "check passed" and 0.
int RunConfigCheck(const BridgeFolders& folders, std::FILE* out) {
  int problems = 0;
  for (const CheckFinding& finding : CheckBridgeFiles(folders)) {
    if (finding.kind == Kind::kOk) {
      std::fprintf(out, "%s: ok (%s)\n", finding.file.c_str(), finding.text.c_str());
      continue;
    }
    std::fprintf(out, "%s: %s: %s\n", finding.file.c_str(), KindText(finding.kind), finding.text.c_str());
    if (finding.kind == Kind::kProblem) ++problems;
  }
  if (problems == 0) {
    std::fprintf(out, "zelbridge: check passed\n");
    return 0;
  }
  std::fprintf(out, "zelbridge: %d problem(s) found\n", problems);
  return 1;
}
