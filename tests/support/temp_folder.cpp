/*
 * Makes a uniquely named folder and, on destruction, gives the owner full rights on its subfolders
 * before deleting the tree.
 */
#include "tests/support/temp_folder.h"

#include <stdlib.h>

#include <string>

namespace testsupport {

namespace fs = std::filesystem;

TempFolder::TempFolder() {
  std::string pattern = (fs::temp_directory_path() / "qb-test-XXXXXX").string();
  // On failure m_path stays empty, and the destructor then removes nothing.
  if (::mkdtemp(pattern.data()) != nullptr) m_path = pattern;
}

TempFolder::~TempFolder() {
  if (m_path.empty()) return;
  std::error_code ec;
  // Read-only folders made by a test must not keep their contents alive.
  for (auto it = fs::recursive_directory_iterator(m_path, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Rights are added before increment descends into the folder; links are skipped because
    // fs::permissions would change their target.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(m_path, ec);
}

}  // namespace testsupport
