// zel-station-ctl: the station software's side of the bridge's named events, settings files
// and window messages, for tests, the demo and people.
//
//   zel-station-ctl set|reset|pulse NAME
//   zel-station-ctl wait NAME TIMEOUT_MS        exit 0 when signalled, 1 on time-out
//   zel-station-ctl hold [NAME...]             keeps the events open until SIGTERM/SIGINT
//   zel-station-ctl ini get FILE SECTION KEY
//   zel-station-ctl ini set FILE SECTION KEY VALUE
//   zel-station-ctl post HWND CODE             CODE in decimal or 0x hexadecimal
//
// A named event lives while some process holds it open, as on Windows: a "set" from a
// process that then ends is lost unless the bridge or a "hold" keeps the event open.

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/shell/bridge_events.h"
#include "bridge/support/named_objects.h"
#include "bridge/support/window_messages.h"
#include "platform/profile.h"
#include "platform/window_message.h"

namespace {

constexpr int kExitUsage = 2;

struct KnownEvent {
  const char* name;
  bool manualReset;
};

constexpr KnownEvent kKnownEvents[] = {
    {kExitEventName, true},          {kKeepaliveEventName, false},
    {kReadyEventName, true},         {kServiceStartEventName, true},
    {kServiceUpdateEventName, false},
};

const KnownEvent* FindKnownEvent(std::string_view name) {
  for (const auto& event : kKnownEvents) {
    if (name == event.name) return &event;
  }
  return nullptr;
}

std::unique_ptr<platform::Event> OpenKnown(std::string_view name) {
  const KnownEvent* known = FindKnownEvent(name);
  if (known == nullptr) {
    std::fprintf(stderr, "zel-station-ctl: unknown event %.*s\n", static_cast<int>(name.size()),
                 name.data());
    return nullptr;
  }
  auto event = OpenNamedEvent(known->name, known->manualReset);
  if (!event) std::fprintf(stderr, "zel-station-ctl: cannot open %s\n", known->name);
  return event;
}

bool ParseNumber(const char* text, unsigned long long& value) {
  errno = 0;
  char* end = nullptr;
  value = std::strtoull(text, &end, 0);
  return errno == 0 && end != text && *end == '\0';
}

int Usage() {
  std::fputs(
      "usage: zel-station-ctl set|reset|pulse NAME\n"
      "       zel-station-ctl wait NAME TIMEOUT_MS\n"
      "       zel-station-ctl hold [NAME...]\n"
      "       zel-station-ctl ini get FILE SECTION KEY\n"
      "       zel-station-ctl ini set FILE SECTION KEY VALUE\n"
      "       zel-station-ctl post HWND CODE\n",
      stderr);
  return kExitUsage;
}

int Hold(const std::vector<std::string_view>& names) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  std::vector<std::unique_ptr<platform::Event>> held;
  for (auto name : names) {
    auto event = OpenKnown(name);
    if (!event) return 1;
    held.push_back(std::move(event));
  }
  std::puts("holding");
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}

int Ini(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[2], "get") == 0) {
    constexpr char kMissing[] = "\x01missing";
    std::string value = platform::GetPrivateProfileString(argv[4], argv[5], kMissing, argv[3]);
    if (value == kMissing) return 1;
    std::puts(value.c_str());
    return 0;
  }
  if (argc == 7 && std::strcmp(argv[2], "set") == 0) {
    return platform::WritePrivateProfileString(argv[4], argv[5], std::string_view(argv[6]), argv[3])
               ? 0
               : 1;
  }
  return Usage();
}

int Post(const char* handleText, const char* codeText) {
  unsigned long long handle = 0, code = 0;
  if (!ParseNumber(handleText, handle) || !ParseNumber(codeText, code) || handle == 0) {
    return Usage();
  }
  if (!platform::PostMessage(handle, {UM_BRIDGECONTROL, code, 0})) {
    std::fprintf(stderr, "zel-station-ctl: no window %llu accepted the message\n", handle);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string_view command = argv[1];
  if (command == "ini") return Ini(argc, argv);
  if (command == "post") return argc == 4 ? Post(argv[2], argv[3]) : Usage();
  if (command == "hold") {
    std::vector<std::string_view> names(argv + 2, argv + argc);
    if (names.empty()) {
      for (const auto& event : kKnownEvents) names.emplace_back(event.name);
    }
    return Hold(names);
  }
  if (command == "wait") {
    unsigned long long timeout = 0;
    if (argc != 4 || !ParseNumber(argv[3], timeout) || timeout > 0xFFFFFFFFull) return Usage();
    auto event = OpenKnown(argv[2]);
    if (!event) return kExitUsage;
    return event->Wait(static_cast<uint32_t>(timeout)) ? 0 : 1;
  }
  if (argc != 3) return Usage();
  auto event = OpenKnown(argv[2]);
  if (!event) return kExitUsage;
  if (command == "set") {
    event->Set();
  } else if (command == "reset") {
    event->Reset();
  } else if (command == "pulse") {
    event->Pulse();
  } else {
    return Usage();
  }
  return 0;
}
