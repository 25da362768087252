#pragma once
// Where the archive's files go. The archive's top folder is the profile's ZipName; below it the
// part folders are copied in this order: "For Windows" over the Windows folder, "QB-Folder"
// over the install folder, "0", "1", ... over FloderDest0, FloderDest1, ... (as many as the
// profile has). Everything else (the extra programs under PosRunExe, a numbered folder without
// its FloderDest, any other name) is unpacked into the work folder only. Pure.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace refitter {

struct PayloadPart {
  std::string folder;         // "QB-Folder"
  std::filesystem::path to;   // the folder it is copied over
  std::string failTrace;      // traced when its copy fails: "Copy QB-Folder"
};

// The parts in copy order; folderDest holds the FloderDest folders as native paths.
std::vector<PayloadPart> PayloadParts(const std::filesystem::path& windowsFolder, const std::filesystem::path& installFolder,
                                      const std::vector<std::filesystem::path>& folderDest);

// The part an entry's path lies in (ZipName, the part's folder, then anything), if any.
std::optional<std::size_t> PartOf(const std::vector<std::string>& path, const std::string& zipName,
                                  const std::vector<PayloadPart>& parts);
// The components of a part's path that come before the path below the part's folder.
inline constexpr std::size_t kPartDepth = 2;

}  // namespace refitter
