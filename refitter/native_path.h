#pragma once
// How the patch program reads paths written for Windows: in its profile and product table,
// in registry values and in INI files of the products.
//
//   1. Every backslash becomes a slash.
//   2. A drive at the start ("C:" followed by a slash or nothing) names the system root: "C:"
//      becomes "/" and any other letter X becomes "/mnt/x"; both lie under $QB_ROOT when that
//      is set, like the system folders of platform/folders.h.
//   3. Everything else stays as written: "/opt/zel" is taken as it is, and a relative path is
//      relative to the current folder, as on Windows.
//
// So "C:\Program Files\Quenbrook\ZEL" reads as "/Program Files/Quenbrook/ZEL".

#include <string>
#include <string_view>

namespace refitter {

std::string NativePath(std::string_view windowsPath);

// A folder and a name joined by exactly one slash where neither brings one.
std::string JoinPath(std::string_view folder, std::string_view name);

}  // namespace refitter
