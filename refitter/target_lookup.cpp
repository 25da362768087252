/*
 * Turns a product's location keys into an install folder. LocateFolder picks one source by a fixed
 * priority: the Stowage program first, then the registry, an INI file and last a plain path, and
 * the result passes through CleanFolder. LocateInstallFolder adds the user's choice for a single
 * profile, while ScanProductTable runs the same lookup over numbered table rows. Failed lookups
 * travel as empty strings, which Exists treats as missing.
 */
#include "refitter/target_lookup.h"

#include <fstream>

#include "platform/registry_file.h"
#include "refitter/native_path.h"
#include "refitter/patch_profile.h"
#include "refitter/patch_view.h"
#include "refitter/refit_trace.h"

namespace refitter {
namespace {

constexpr std::string_view kStowageProgram = "QenStowage.exe";
constexpr std::string_view kStowageKey = "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\R:\\";
constexpr const char* kStowageFolders[] = {"/opt/Stowage Hall (x86)", "/opt/Stowage Hall"};
constexpr int kMaxTableRows = 10000;

bool Exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec);
}

std::string Rooted(std::string_view absolute) {
  const char* root = std::getenv("QB_ROOT");
  return (root == nullptr ? std::string() : std::string(root)) + std::string(absolute);
}

std::string RegistryString(const platform::RegistryHive& hive, std::string_view key, std::string_view name) {
  auto data = hive.Value(key, name);
  return data ? platform::RegistryText(*data) : std::string();
}

std::string StowageFallback() {
  // The first folder that holds the program wins; a folder that merely exists is not enough.
  for (const char* folder : kStowageFolders) {
    std::string rooted = Rooted(folder);
    if (Exists(JoinPath(rooted, kStowageProgram))) return rooted;
  }
  return {};
}

}  // namespace

std::string CleanFolder(std::string folder) {
  std::size_t slash = folder.rfind('/');
  // Drops a single slash: "/opt/App/" becomes "/opt/App". "/opt/App/app.exe" has none at its end
  // and is cut at its last slash below, to the same folder.
  if (slash != std::string::npos && slash + 1 == folder.size()) folder.pop_back();
  if (folder.find(".exe") != std::string::npos || folder.find(".EXE") != std::string::npos) {
    slash = folder.rfind('/');
    folder = slash == std::string::npos ? std::string() : folder.substr(0, slash);
  }
  return folder;
}

std::string ReadRegistryPath(std::string_view key, std::string_view name) {
  for (auto view : {platform::RegistryView::k64, platform::RegistryView::k32}) {
    auto hive = platform::LoadRegistryView(view);
    // Only a missing hive or key moves on to the next view. A key present in the 64-bit view
    // without the value gives an empty result, and the 32-bit view is not asked.
    if (!hive || !hive->HasKey(key)) continue;
    std::string text = RegistryString(*hive, key, name);
    if (!text.empty() && text.back() == '\\') text.pop_back();
    return text;
  }
  return {};
}

std::string FindStowagePath() {
  // A 64-bit program's own view is the 64-bit one.
  auto hive = platform::LoadRegistryView(platform::RegistryView::k64);
  if (!hive || !hive->HasKey(kStowageKey)) return {};
  for (const std::string& sub : hive->SubKeys(kStowageKey)) {
    // The first subkey with "-Data" in its name decides; if it lacks the program's key, the search
    // ends without looking at later ones.
    if (sub.find("-Data") == std::string::npos) continue;
    std::string key = std::string(kStowageKey) + sub + "\\" + std::string(kStowageProgram);
    if (!hive->HasKey(key)) return {};
    return RegistryString(*hive, key, "Path");
  }
  return {};
}

std::string LocateFolder(const ProductLocation& where, const ProfileSource& namesSource,
                         std::string_view namesSection) {
  std::string folder;
  if (where.fileName == kStowageProgram) {
    folder = NativePath(FindStowagePath());
    if (folder.empty()) folder = StowageFallback();
  } else if (where.isReg != 0) {
    folder = NativePath(ReadRegistryPath(where.path, where.regKey));
  } else if (where.path.find(".ini") != std::string::npos) {
    // The two names come from the profile or the table row, but are then looked up in the INI file
    // that the path names.
    std::string app = namesSource.String(namesSection, "AppName", kNone);
    std::string key = namesSource.String(namesSection, "KeyName", kNone);
    ProfileFile ini(NativePath(where.path));
    folder = NativePath(ini.String(app, key, kNone));
  } else {
    folder = NativePath(where.path);
  }
  return CleanFolder(std::move(folder));
}

std::string LocateInstallFolder(const ProductLocation& where, const ProfileSource& profile,
                                const std::filesystem::path& profileFile, PatchView& view) {
  // The Stowage program is kept out of the choice, because LocateFolder ignores its path, even a
  // "?".
  if (where.fileName != kStowageProgram && where.path == "?") {
    view.ChooseInstallFolder(profileFile);
    return CleanFolder(NativePath(ProfileFile(profileFile).String("temp", "InstallPath", kNone)));
  }
  return LocateFolder(where, profile, "Info");
}

std::vector<std::string> ScanProductTable(const std::filesystem::path& workFolder, std::string_view tableText) {
  std::filesystem::path roster = workFolder / "Roster.ini";
  std::error_code ec;
  std::filesystem::remove(roster, ec);
  {
    std::ofstream out(roster, std::ios::binary | std::ios::trunc);
    out.write(tableText.data(), static_cast<std::streamsize>(tableText.size()));
    // The table then reads as empty and the run ends with "not found"; the trace says why.
    if (!out.flush()) Trace("Cannot write %s", roster.c_str());
  }
  ProfileFile table(roster);
  std::vector<std::string> found;
  for (int n = 0; n < kMaxTableRows; ++n) {
    std::string section = std::to_string(n);
    std::string display = table.String(section, "DisplayName", "Err");
    // A row without a DisplayName reads as "Err", so rows must be numbered from 0 without gaps:
    // with 0, 1 and 3 present, row 3 is not reached.
    if (display == "Err" || display == "ALL") break;
    ProductLocation row;
    row.isReg = table.Int(section, "IsReg", 0);
    row.path = table.String(section, "Path", kNone);
    row.fileName = table.String(section, "FileName", kNone);
    if (row.isReg != 0) row.regKey = table.String(section, "RegKey", kNone);
    std::string folder = LocateFolder(row, table, section);
    // Keeps the table's order; two rows that lead to one folder add it twice.
    if (Exists(folder)) found.push_back(folder);
  }
  return found;
}

}  // namespace refitter
