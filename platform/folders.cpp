/*
 * Maps the fixed system folders to Linux paths and finds the program's own folder. Environment
 * variables are read at each call, so a change applies from the next call on; the install folder
 * does not go through the QB_ROOT prefix.
 */
#include "platform/folders.h"

#include <cstdlib>
#include <system_error>

namespace platform {
namespace {

std::filesystem::path Rooted(const char* absolute) {
  const char* root = std::getenv("QB_ROOT");
  if (root == nullptr || *root == '\0') return absolute;
  // Appending an absolute path would discard the root, hence relative_path: "/tmp/t" and
  // "/var/lib" give "/tmp/t/var/lib".
  return std::filesystem::path(root) / std::filesystem::path(absolute).relative_path();
}

}  // namespace

std::filesystem::path CommonAppDataFolder() { return Rooted("/var/lib"); }

std::filesystem::path WindowsFolder() { return Rooted("/etc/quenbrook"); }

std::filesystem::path CommonTemplatesFolder() { return Rooted("/var/lib/Quenbrook/Templates"); }

std::filesystem::path RegistryFile(RegistryView view) {
  return Rooted(view == RegistryView::k64 ? "/etc/quenbrook/registry/HKLM64.reg"
                                          : "/etc/quenbrook/registry/HKLM32.reg");
}

std::filesystem::path ExecutablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

std::filesystem::path InstallFolder() {
  const char* dir = std::getenv("QB_INSTALL_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  // If the link could not be read, the parent of the empty path is empty too.
  return ExecutablePath().parent_path();
}

std::string ObjectNamespace() {
  const char* ns = std::getenv("QB_NAMESPACE");
  return ns == nullptr ? std::string() : std::string(ns);
}

}  // namespace platform
