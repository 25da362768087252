#pragma once
// Shared by the patch program's tests: private temporary folders, files, ZIP archives made with
// libzip, and containers built from the real refitter program.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/file_bytes.h"
#include "tests/support/temp_folder.h"

namespace refittest {

namespace fs = std::filesystem;

using testsupport::TempFolder;

// Sets QB_ROOT for the life of the object and restores the old value after.
class ScopedRoot {
 public:
  explicit ScopedRoot(const fs::path& root);
  ~ScopedRoot();

 private:
  std::string m_old;
  bool m_had;
};

using testsupport::ReadFile;
using testsupport::WriteFile;

struct ZipEntry {
  std::string name;
  std::string data;
  bool deflate = true;
  bool symlink = false;  // a Unix symbolic link whose target is data
  unsigned mode = 0644;  // the permission bits it is packed with
};
void MakeZip(const fs::path& zip, const std::vector<ZipEntry>& entries);

// The built programs (paths given by the build).
fs::path RefitterProgram();
fs::path PackProgram();

// A container of the real refitter with this profile and payload folder; fails the test on
// error.
void BuildContainer(const fs::path& output, std::string_view profile, const fs::path& payload,
                    std::string_view products = {});

// A registry export in the UTF-16 form with one string value per key.
struct RegValue {
  std::string key;  // below HKEY_LOCAL_MACHINE
  std::string name;
  std::string value;
};
std::string RegFile(const std::vector<RegValue>& values);

}  // namespace refittest
