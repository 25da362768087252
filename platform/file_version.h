#pragma once
// The "FileVersion" text of a program file, as Windows' version information gives it.
//
//   Windows program (PE)   the version resource: the first language and code page pair of
//                          \VarFileInfo\Translation selects \StringFileInfo\LLLLCCCC\FileVersion
//   our own ELF programs   the resource section ".qbres.VERSION.1" (platform/resources.h),
//                          lines "Key=Value", one of them "FileVersion=..."; the build gives
//                          each program one with qb_embed_version (cmake/QbVersionInfo.cmake)
//
// Text comes back as UTF-8. Anything else (no such resource, a damaged one, another format)
// gives an empty text.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>

namespace platform {

// Pure and bounded: safe on any bytes.
std::string FileVersionFromImage(std::span<const std::byte> image);

std::string FileVersionText(const std::filesystem::path& program);

}  // namespace platform
