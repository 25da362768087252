#pragma once
// Finding the install folder of the product to patch: from the registry, an INI file, a fixed
// folder, a folder the user chooses, or (ALL mode) any product of the product table.
//
// Every path read here is taken as NativePath says (native_path.h). The two fixed Stowage Hall
// folders are $QB_ROOT/opt/Stowage Hall (x86) and $QB_ROOT/opt/Stowage Hall. Runs on the patch
// run's thread.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace refitter {

class PatchView;
class ProfileSource;

// The keys that say where a product is installed: the profile's [Info] or a table row.
struct ProductLocation {
  std::string path;
  std::string regKey;
  int isReg = 0;
  std::string fileName;
  std::string appName;  // read only when path contains ".ini"
  std::string keyName;
};

// A trailing slash dropped; a path containing ".exe" or ".EXE" cut to its folder (empty when
// it has no slash).
std::string CleanFolder(std::string folder);

// HKEY_LOCAL_MACHINE\key, value name: 64-bit view first, then 32-bit; text up to the first
// NUL, a trailing backslash dropped; empty on any failure. Not yet a native path.
std::string ReadRegistryPath(std::string_view key, std::string_view name);

// The Stowage Hall data product's folder from its irregular App Paths registration; empty
// when not found.
std::string FindStowagePath();

// Rules 1 and 3 to 5 (no folder choice): the cleaned native folder, possibly empty.
// readNames supplies AppName and KeyName when the path names an INI file.
std::string LocateFolder(const ProductLocation& where, const ProfileSource& namesSource,
                         std::string_view namesSection);

// The profile's lookup with the folder-choice rule: Path "?" shows the dialog and reads its
// answer back from [temp] InstallPath of the profile file.
std::string LocateInstallFolder(const ProductLocation& where, const ProfileSource& profile,
                                const std::filesystem::path& profileFile, PatchView& view);

// ALL mode: writes the product table to Roster.ini in the work folder and returns the existing
// folders of the products it names.
std::vector<std::string> ScanProductTable(const std::filesystem::path& workFolder, std::string_view tableText);

}  // namespace refitter
