// zel-station-ctl: the station software's side of the bridge's named events, settings files
// and window messages, for tests, the demo and people.
//
// A named event lives while some process holds it open, as on Windows: a "set" from a
// process that then ends is lost unless the bridge or a "hold" keeps the event open.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/shell/bridge_events.h"
#include "bridge/support/named_objects.h"
#include "bridge/support/window_messages.h"
#include "platform/ini_document.h"
#include "platform/profile.h"
#include "platform/window_message.h"
#include "tools/cli/tool_cli.h"

namespace {

constexpr char kProgram[] = "zel-station-ctl";

constexpr char kHelp[] =
    "Usage: zel-station-ctl set|reset|pulse NAME\n"
    "       zel-station-ctl wait NAME TIMEOUT_MS\n"
    "       zel-station-ctl hold [NAME...]\n"
    "       zel-station-ctl ini get FILE SECTION KEY\n"
    "       zel-station-ctl ini set FILE SECTION KEY VALUE\n"
    "       zel-station-ctl post HWND CODE\n"
    "The station software's side of the bridge: its named events, settings files and window\n"
    "messages.\n"
    "\n"
    "  set, reset, pulse   change the named event NAME\n"
    "  wait                wait until NAME is signalled; status 1 when TIMEOUT_MS passes first\n"
    "  hold                keep the events (all five without NAME) open until SIGTERM or SIGINT;\n"
    "                      prints \"holding\" once they are open\n"
    "  ini get             print the value of KEY in [SECTION]; status 1 when there is none\n"
    "  ini set             write KEY=VALUE into [SECTION], creating the file when needed\n"
    "  post                post UM_BRIDGECONTROL with CODE (decimal or 0x hexadecimal) to the\n"
    "                      window HWND, the number the bridge publishes as BridgehWnd\n"
    "  -h, --help          show this help and exit\n"
    "      --version       show the version and exit\n"
    "\n"
    "Event names: QEN_ZEL_BRIDGE_EXIT_EVENT, QEN_ZEL_BRIDGE_KEEPALIVE_EVENT,\n"
    "QEN_ZEL_BRIDGE_READY_EVENT, QEN_ZEL_SERVICE_START_EVENT, QEN_ZEL_SERVICE_UPDATE_EVENT.\n"
    "$QB_NAMESPACE prefixes every name, as it does for the bridge.\n"
    "Exit status: 0 done, 1 failed (the reason is on standard error), 2 wrong command line.\n";

struct KnownEvent {
  const char* name;
  // As on Windows, a manual-reset event stays signalled until it is reset, while an automatic one
  // is used up by the wait it releases. So "wait" on an event marked false takes the signal away
  // from others.
  bool manualReset;
};

// The one place that pairs a name with its kind. Every subcommand opens events from this table,
// and "hold" without names opens all of it, so a new event needs only a row here and its name in
// the help.
constexpr KnownEvent kKnownEvents[] = {
    {kExitEventName, true},          {kKeepaliveEventName, false},
    {kReadyEventName, true},         {kServiceStartEventName, true},
    {kServiceUpdateEventName, false},
};

// Handle numbers of windows lie in 1..0x7FFFFFFF (platform/window_message.h).
constexpr uint64_t kMaxWindowHandle = 0x7FFFFFFF;
// Also keeps the cast to uint32_t in Wait exact.
constexpr uint64_t kMaxTimeoutMs = 0xFFFFFFFE;  // one below the "infinite" wait

// Names must match exactly, letter case included. The pointer refers to the constant table, so it
// stays valid for the whole run; null means an unknown name.
const KnownEvent* FindKnownEvent(std::string_view name) {
  for (const auto& event : kKnownEvents) {
    if (name == event.name) return &event;
  }
  return nullptr;
}

std::string UnknownEvent(std::string_view name) {
  return "unknown event '" + std::string(name) + "' (see --help for the five names)";
}

// Reads errno, so it must be called right after the call that failed, before another one can
// change it.
std::string Why(const std::string& what) { return what + ": " + std::strerror(errno); }

// Opens a known event; on failure returns null and says why on standard error.
std::unique_ptr<platform::Event> OpenKnown(const KnownEvent& known) {
  auto event = OpenNamedEvent(known.name, known.manualReset);
  // The caller ends with the failure status when it gets no event.
  if (!event) (void)toolcli::Failure(kProgram, Why(std::string("cannot open the event ") + known.name));
  return event;
}

int Hold(const std::vector<std::string_view>& names) {
  // All names are resolved before any event is opened, so a misspelt one ends in a usage error
  // with nothing held and "holding" not printed.
  std::vector<const KnownEvent*> known;
  for (auto name : names) {
    const KnownEvent* event = FindKnownEvent(name);
    if (event == nullptr) return toolcli::UsageError(kProgram, UnknownEvent(name));
    known.push_back(event);
  }
  if (known.empty()) {
    for (const auto& event : kKnownEvents) known.push_back(&event);
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  // Blocked before the first event is opened, as sigwait needs. A signal that arrives early stays
  // pending and is picked up below, instead of ending the process by its default action halfway
  // through.
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  std::vector<std::unique_ptr<platform::Event>> held;
  for (const KnownEvent* event : known) {
    held.push_back(OpenKnown(*event));
    // OpenKnown has already printed the reason. Returning destroys the vector and with it the
    // events opened so far.
    if (!held.back()) return toolcli::kExitFailure;
  }
  std::puts("holding");
  // Output to a pipe or file is buffered, and the process is about to sleep. Without the flush, a
  // script waiting for this line would not see it until the hold ended.
  std::fflush(stdout);
  int received = 0;
  // Sleeps until one of the three blocked signals comes; which one makes no difference. The events
  // are let go as held is destroyed on return.
  sigwait(&signals, &received);
  return toolcli::kExitOk;
}

// Why the settings file cannot be read or written, found by looking at it and its folder.
std::string ProfileProblem(const std::filesystem::path& file, bool forWrite) {
  // An empty result means that no problem was found. This only looks ahead to give a clear reason;
  // the read or write that follows can still fail.
  const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
  struct stat info {};
  if (forWrite) {
    // The folder is checked first for a write, so that a missing folder is named itself and not
    // reported as a missing file.
    if (::stat(folder.c_str(), &info) != 0) return Why("folder " + folder.string());
    if (!S_ISDIR(info.st_mode)) return folder.string() + " is not a folder";
  }
  if (::stat(file.c_str(), &info) != 0) {
    // A missing file is fine only when writing, as the write creates it. That takes the right to
    // write to the folder and to enter it.
    if (errno != ENOENT || !forWrite) return Why(file.string());
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return Why("cannot create a file in " + folder.string());
    return {};
  }
  if (!S_ISREG(info.st_mode)) return file.string() + " is not a regular file";
  // A file of exactly the maximum size still passes. For the message, shifting right by 20 divides
  // by 1048576 and so turns bytes into MiB.
  if (static_cast<uint64_t>(info.st_size) > platform::kMaxProfileBytes) {
    return file.string() + " is larger than " + std::to_string(platform::kMaxProfileBytes >> 20) +
           " MiB, too large for a settings file";
  }
  if (::access(file.c_str(), R_OK) != 0) return Why("cannot read " + file.string());
  // A write replaces the file with a new one beside it.
  if (forWrite && ::access(folder.c_str(), W_OK | X_OK) != 0) {
    return Why("cannot replace " + file.string() + " in " + folder.string());
  }
  return {};
}

int IniGet(const std::filesystem::path& file, std::string_view section, std::string_view key) {
  if (std::string problem = ProfileProblem(file, false); !problem.empty()) {
    return toolcli::Failure(kProgram, problem);
  }
  // A default no settings file can hold: a line never holds a line feed.
  constexpr char kMissing[] = "\n";
  const std::string value = platform::GetPrivateProfileString(section, key, kMissing, file);
  // Compares the contents with the default. A key whose value comes back empty therefore still
  // counts as found and prints an empty line.
  if (value == kMissing) {
    return toolcli::Failure(kProgram, file.string() + " has no key " + std::string(key) + " in [" +
                                          std::string(section) + "]");
  }
  std::puts(value.c_str());
  return toolcli::kExitOk;
}

int IniSet(const std::filesystem::path& file, std::string_view section, std::string_view key,
           std::string_view value) {
  // Comes before any look at the disk, so an entry that could not be written gives status 2
  // whatever the state of the file.
  if (!platform::IsWritableProfileEntry(section, key, value)) {
    return toolcli::UsageError(
        kProgram,
        "SECTION, KEY and VALUE must each fit on one line; SECTION must not be empty or hold "
        "']', KEY must not be empty, hold '=' or begin with '[' or ';'");
  }
  if (std::string problem = ProfileProblem(file, true); !problem.empty()) {
    return toolcli::Failure(kProgram, problem);
  }
  // Cleared so that a failure that sets no errno is not given a stale reason. When the file is
  // new, for example, the stat in ProfileProblem has just left ENOENT behind.
  errno = 0;
  if (!platform::WritePrivateProfileString(section, key, value, file)) {
    return toolcli::Failure(kProgram, errno != 0 ? Why("cannot write " + file.string())
                                                 : "cannot write " + file.string());
  }
  return toolcli::kExitOk;
}

int Ini(const toolcli::Subcommand::Operands& operands) {
  // Without operands the verb is empty, matches neither word and ends in the last error.
  const std::string_view verb = operands.empty() ? "" : operands[0];
  if (verb == "get") {
    // The counts include the verb itself: "get" and three operands make 4, "set" and four make 5.
    if (operands.size() != 4) return toolcli::UsageError(kProgram, "ini get takes FILE SECTION KEY");
    return IniGet(operands[1], operands[2], operands[3]);
  }
  if (verb == "set") {
    if (operands.size() != 5) return toolcli::UsageError(kProgram, "ini set takes FILE SECTION KEY VALUE");
    return IniSet(operands[1], operands[2], operands[3], operands[4]);
  }
  return toolcli::UsageError(kProgram, "ini needs get or set");
}

int Post(std::string_view handleText, std::string_view codeText) {
  // Both numbers are checked before anything is posted. Zero is no handle, so this range starts at
  // 1.
  const auto handle = toolcli::ParseUnsigned(handleText, 1, kMaxWindowHandle);
  if (!handle) {
    return toolcli::UsageError(kProgram, toolcli::NumberRangeError("HWND", handleText, 1, kMaxWindowHandle));
  }
  // CODE may be any 32-bit number, zero included.
  const auto code = toolcli::ParseUnsigned(codeText, 0, UINT32_MAX, true);
  if (!code) {
    return toolcli::UsageError(kProgram, toolcli::NumberRangeError("CODE", codeText, 0, UINT32_MAX));
  }
  // A success says that the message was taken, not that the bridge has acted on it.
  if (!platform::PostMessage(*handle, {UM_BRIDGECONTROL, *code, 0})) {
    return toolcli::Failure(kProgram, "no window " + std::to_string(*handle) +
                                          " took the message (no bridge runs with that handle "
                                          "in this namespace, or it belongs to another user)");
  }
  return toolcli::kExitOk;
}

int Wait(std::string_view name, std::string_view timeoutText) {
  // The name and then the timeout are checked before the event is opened, so a wrong command line
  // gives status 2 without touching the event.
  const KnownEvent* known = FindKnownEvent(name);
  if (known == nullptr) return toolcli::UsageError(kProgram, UnknownEvent(name));
  const auto timeout = toolcli::ParseUnsigned(timeoutText, 0, kMaxTimeoutMs);
  if (!timeout) {
    return toolcli::UsageError(kProgram, toolcli::NumberRangeError("TIMEOUT_MS", timeoutText, 0, kMaxTimeoutMs));
  }
  auto event = OpenKnown(*known);
  if (!event) return toolcli::kExitFailure;
  // A timeout of 0 asks only whether the event is signalled now. Running out of time gives status
  // 1, the same as a failure to open the event.
  if (event->Wait(static_cast<uint32_t>(*timeout))) return toolcli::kExitOk;
  return toolcli::Failure(kProgram, std::string(name) + " was not signalled within " +
                                        std::to_string(*timeout) + " ms");
}

int Change(std::string_view command, std::string_view name) {
  const KnownEvent* known = FindKnownEvent(name);
  if (known == nullptr) return toolcli::UsageError(kProgram, UnknownEvent(name));
  auto event = OpenKnown(*known);
  if (!event) return toolcli::kExitFailure;
  if (command == "set") {
    event->Set();
  } else if (command == "reset") {
    // "reset" and "pulse" go through the same opening as "set", so each of them also works on an
    // event that nobody else holds open.
    event->Reset();
  } else {
    // Reached for "pulse" only because the table in main passes just three words. A further
    // command added there needs its own branch, or it would pulse.
    event->Pulse();
  }
  return toolcli::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto answered = toolcli::AnswerStandardOption(argc, argv, kProgram, kHelp)) return *answered;
  using Operands = toolcli::Subcommand::Operands;
  constexpr int kAny = toolcli::Subcommand::kAnyOperands;
  // Makes one handler for each command word. The lambda keeps a copy of the view, not of the text,
  // which is fine for the string literals used below because they last as long as the program.
  auto change = [](std::string_view command) {
    return [command](const Operands& operands) { return Change(command, operands[0]); };
  };
  // Fixed counts let the lambdas index their operands directly. Hold takes any number of names and
  // Ini depends on its verb, so those two check for themselves.
  const toolcli::Subcommand commands[] = {
      {"set", 1, "one event NAME", change("set")},
      {"reset", 1, "one event NAME", change("reset")},
      {"pulse", 1, "one event NAME", change("pulse")},
      {"wait", 2, "NAME TIMEOUT_MS", [](const Operands& operands) { return Wait(operands[0], operands[1]); }},
      {"hold", kAny, "", Hold},
      {"ini", kAny, "", Ini},
      {"post", 2, "HWND CODE", [](const Operands& operands) { return Post(operands[0], operands[1]); }},
  };
  return toolcli::RunSubcommand(kProgram, argc, argv, commands);
}
