#include "bridge/config/settings_files.h"

#include "platform/profile.h"

namespace {
constexpr std::size_t kMaxUserIdChars = 255;
}

void WriteBridgeWindowHandle(const BridgeFolders& folders, uint64_t handle) {
  platform::WritePrivateProfileString("General", "BridgehWnd", std::to_string(handle),
                                      folders.StationIniFile());
}

void WriteBridgeActive(const BridgeFolders& folders, bool active) {
  platform::WritePrivateProfileString("General", "BridgehActive", active ? "1" : "0",
                                      folders.StationIniFile());
}

std::string ReadCurrentUserId(const BridgeFolders& folders) {
  std::string id =
      platform::GetPrivateProfileString("General", "BridgehID", "", folders.StationIniFile());
  if (id.size() > kMaxUserIdChars) id.resize(kMaxUserIdChars);
  return id;
}

void WriteServiceOn(const BridgeFolders& folders, bool on) {
  platform::WritePrivateProfileString("Setup", "IsServiceOn", on ? "1" : "0",
                                      folders.BridgeIniFile());
}

int ReadListenerPort(const BridgeFolders& folders) {
  int port = platform::GetPrivateProfileInt("Svr", "Port", -1, folders.BridgeIniFile());
  return port < 0 ? kDefaultListenerPort : port;
}
