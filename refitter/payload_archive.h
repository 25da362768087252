#pragma once
// The payload archive: its whole central directory is checked before anything is unpacked, and
// every entry's bytes are checked (checksum and size) as they are inflated. Nothing of a
// damaged archive is used, so a broken patch installs nothing.
//
// Used on the patch run's worker thread; entries are streamed, never held whole in memory.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "refitter/payload_result.h"

struct zip;

namespace refitter {

struct ArchiveEntry {
  std::uint64_t index = 0;
  std::string name;                // as stored
  std::vector<std::string> parts;  // its path components, checked to stay inside the folder
  bool isFolder = false;
  std::uint64_t size = 0;
  std::optional<time_t> mtime;
  mode_t mode = 0644;  // the permission bits it was packed with
};

class CPayloadArchive {
 public:
  CPayloadArchive();
  ~CPayloadArchive();
  CPayloadArchive(const CPayloadArchive&) = delete;
  CPayloadArchive& operator=(const CPayloadArchive&) = delete;

  // Opens the ZIP file and checks its whole central directory: the archive must open as a
  // consistent ZIP and every entry must have a name that stays inside the folder it is
  // unpacked into (no absolute path, drive or ".."; backslashes count as separators), be no
  // symbolic link, be unencrypted and use a method this reader has. A fault of the archive is
  // damage; a ZIP file that cannot be read is a file error.
  [[nodiscard]] PayloadResult Open(const std::filesystem::path& zipPath);
  // The entries with a name, in the archive's order (an entry naming only "." is left out).
  const std::vector<ArchiveEntry>& Entries() const { return m_entries; }

  // Streams the entry's bytes into out; `target` names out in a fault. They must match the
  // entry's checksum and size.
  [[nodiscard]] PayloadResult CopyEntry(const ArchiveEntry& entry, int out, const std::filesystem::path& target);
  // Reads the entry through and checks it, for an entry whose bytes go nowhere.
  [[nodiscard]] PayloadResult CheckEntry(const ArchiveEntry& entry);

 private:
  struct Closer {
    void operator()(zip* archive) const;
  };
  std::unique_ptr<zip, Closer> m_archive;
  std::vector<ArchiveEntry> m_entries;
};

// Unpacks one entry under the folder opened as root (path rootPath), keeping its stored path,
// creating the folders on the way and replacing an existing file. Folders already there are
// never followed through a symbolic link.
[[nodiscard]] PayloadResult ExtractEntry(CPayloadArchive& archive, const ArchiveEntry& entry, int root,
                                         const std::filesystem::path& rootPath);

// Unpacks every entry of the ZIP file under folder, as ExtractEntry does; the first fault ends
// it.
[[nodiscard]] PayloadResult ExtractZipFile(const std::filesystem::path& zipPath, const std::filesystem::path& folder);

}  // namespace refitter
