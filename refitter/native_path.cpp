/*
 * Rewrites Windows paths as local ones purely as text, without looking at the disk, and joins a
 * folder to a name.
 */
#include "refitter/native_path.h"

#include <cstdlib>

namespace refitter {
namespace {

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string SystemRoot() {
  const char* root = std::getenv("QB_ROOT");
  std::string out = root == nullptr ? std::string() : std::string(root);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

std::string NativePath(std::string_view windowsPath) {
  std::string path(windowsPath);
  for (char& c : path)
    if (c == '\\') c = '/';
  // With QB_ROOT=/r/ the path "D:\a" gives "/r/mnt/d/a"; "C:a" has no slash after the colon and
  // keeps its drive.
  if (path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == ':' && (path.size() == 2 || path[2] == '/')) {
    char drive = static_cast<char>(path[0] | 0x20);
    std::string rest = path.substr(2);
    std::string root = SystemRoot();
    if (drive != 'c') root += std::string("/mnt/") + drive;
    path = root + (rest.empty() ? "/" : rest);
  }
  return path;
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string out(folder);
  // An empty folder gives a leading slash: "" and "a" make "/a".
  if (!out.ends_with('/') && !name.starts_with('/')) out += '/';
  out += name;
  return out;
}

}  // namespace refitter
