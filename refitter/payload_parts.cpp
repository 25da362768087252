/*
 * Builds the ordered list of copy destinations and finds the one an entry's path components belong
 * to, as an index into that list.
 */
#include "refitter/payload_parts.h"

namespace refitter {

std::vector<PayloadPart> PayloadParts(const std::filesystem::path& windowsFolder, const std::filesystem::path& installFolder,
                                      const std::vector<std::filesystem::path>& folderDest) {
  std::vector<PayloadPart> parts = {
      {"For Windows", windowsFolder, "Copy Windows failed"},
      {"QB-Folder", installFolder, "Copy QB-Folder"},
  };
  for (std::size_t n = 0; n < folderDest.size(); ++n)
    parts.push_back({std::to_string(n), folderDest[n], "Copy ex Folder " + std::to_string(n)});
  return parts;
}

std::optional<std::size_t> PartOf(const std::vector<std::string>& path, const std::string& zipName,
                                  const std::vector<PayloadPart>& parts) {
  // The size test comes first because path[0] and path[1] are read afterwards. Two components are
  // enough, so the part's folder entry itself matches too.
  if (path.size() < kPartDepth || path[0] != zipName) return std::nullopt;
  for (std::size_t n = 0; n < parts.size(); ++n)
    if (path[1] == parts[n].folder) return n;
  return std::nullopt;
}

}  // namespace refitter
