#pragma once
// The settings files the shell reads and writes, with their keys and defaults.
//   data folder:    ZELBridge.dat, ZELBridge.ini ([Setup] IsServiceOn, [Svr] Port,
//                   [Recorders] AllowBasicOverHttp), ZELBridge.pins
//   install folder: ZELSvr.ini ([General] BridgehWnd, BridgehActive, BridgehID),
//                   ZELAccount.mdb (handed to the account library)

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

struct BridgeFolders {
  std::filesystem::path data;     // common application data + "Quenbrook"
  std::filesystem::path install;  // the executable's folder

  std::filesystem::path LinkStoreFile() const { return data / "ZELBridge.dat"; }
  std::filesystem::path BridgeIniFile() const { return data / "ZELBridge.ini"; }
  std::filesystem::path PinFile() const;
  std::filesystem::path StationIniFile() const { return install / "ZELSvr.ini"; }
  std::filesystem::path AccountDatabaseFile() const { return install / "ZELAccount.mdb"; }
  std::filesystem::path LanguageFile() const { return install / "ZELBridge.xml"; }
};

inline constexpr int kDefaultListenerPort = 24000;

// The bridge's data folder: "Quenbrook" in the common application data folder.
std::filesystem::path DefaultDataFolder();

// The writes return false with errno set when the file cannot be written.
[[nodiscard]] bool WriteBridgeWindowHandle(const BridgeFolders& folders, uint64_t handle);
[[nodiscard]] bool WriteBridgeActive(const BridgeFolders& folders, bool active);
// The identity of the station's current user, at most 255 characters.
std::string ReadCurrentUserId(const BridgeFolders& folders);

[[nodiscard]] bool WriteServiceOn(const BridgeFolders& folders, bool on);
// [Svr] Port; a missing or negative value gives kDefaultListenerPort.
int ReadListenerPort(const BridgeFolders& folders);

// [Recorders] AllowBasicOverHttp: whether the recorder at `host` (its configured address
// without a scheme) is named in the comma-separated list, compared without regard to case.
bool BasicOverHttpAllowedFor(const BridgeFolders& folders, std::string_view host);
