#pragma once
// The payload archive: checked whole, then unpacked into the work folder. Nothing of a damaged
// archive is used, so a broken patch installs nothing.
//
// Runs on the patch run's worker thread; entries are streamed, never held whole in memory.

#include <filesystem>

#include "refitter/payload_result.h"

namespace refitter {

// Unpacks every entry of the ZIP file under folder, keeping its stored path and replacing
// existing files. First the whole central directory is checked: the archive must open as a
// consistent ZIP and every entry must have a name that stays inside the folder (no absolute
// path, drive or ".."), be no symbolic link, be unencrypted and use a method this reader
// has. Then each entry is unpacked and must match its checksum and size. The first fault ends
// it: a fault of the archive is damage; a file of the folder that cannot be written is a file
// error naming it. Folders already in the folder are never followed through a symbolic link.
[[nodiscard]] PayloadResult ExtractZipFile(const std::filesystem::path& zipPath, const std::filesystem::path& folder);

}  // namespace refitter
