#include "bridge/config/settings_files.h"

#include "platform/profile.h"

namespace {
constexpr std::size_t kMaxUserIdChars = 255;
}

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
  return port < 0 ? kDefaultListenerPort : port;
}
