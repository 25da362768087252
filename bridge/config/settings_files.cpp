/*
 * Reads and writes single INI values for the shell and keeps nothing here between calls. Values
 * shared with the station go to the INI file in the install folder, the bridge's own to the one in
 * the data folder. Switches are written as 1 or 0, and the reads fall back to a default where a
 * key is absent.
 */
#include "bridge/config/settings_files.h"

#include <strings.h>

#include "bridge/config/pin_store.h"
#include "platform/folders.h"
#include "platform/profile.h"

namespace {
constexpr std::size_t kMaxUserIdChars = 255;
}

std::filesystem::path BridgeFolders::PinFile() const { return data / trust::kPinFileName; }

std::filesystem::path DefaultDataFolder() { return platform::CommonAppDataFolder() / "Quenbrook"; }

bool WriteBridgeWindowHandle(const BridgeFolders& folders, uint64_t handle) {
  return platform::WritePrivateProfileString("General", "BridgehWnd", std::to_string(handle),
                                      folders.StationIniFile());
}

bool WriteBridgeActive(const BridgeFolders& folders, bool active) {
  return platform::WritePrivateProfileString("General", "BridgehActive", active ? "1" : "0",
                                      folders.StationIniFile());
}

std::string ReadCurrentUserId(const BridgeFolders& folders) {
  std::string id =
      platform::GetPrivateProfileString("General", "BridgehID", "", folders.StationIniFile());
  if (id.size() > kMaxUserIdChars) id.resize(kMaxUserIdChars);
  return id;
}

bool WriteServiceOn(const BridgeFolders& folders, bool on) {
  return platform::WritePrivateProfileString("Setup", "IsServiceOn", on ? "1" : "0",
                                      folders.BridgeIniFile());
}

int ReadListenerPort(const BridgeFolders& folders) {
  int port = platform::GetPrivateProfileInt("Svr", "Port", -1, folders.BridgeIniFile());
  // The read's default of -1 sends a missing key down the same branch as a negative value; 0 is
  // returned as it stands.
  return port < 0 ? kDefaultListenerPort : port;
}

bool BasicOverHttpAllowedFor(const BridgeFolders& folders, std::string_view host) {
  const std::string list =
      platform::GetPrivateProfileString("Recorders", "AllowBasicOverHttp", "", folders.BridgeIniFile());
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::string_view rest = list;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    // Without a comma the entry was the whole rest, and emptying it ends the loop; npos + 1 would
    // wrap to 0 and loop forever.
    rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    while (!entry.empty() && blank(entry.front())) entry.remove_prefix(1);
    while (!entry.empty() && blank(entry.back())) entry.remove_suffix(1);
    // strncasecmp compares only host.size() characters, so without the size test the host "cam1"
    // would match the entry "cam12".
    if (!entry.empty() && entry.size() == host.size() && ::strncasecmp(entry.data(), host.data(), host.size()) == 0) {
      return true;
    }
  }
  return false;
}
