#pragma once
// Resources inside a program file. On Windows they sit in the image's resource directory; here
// each resource is a named, non-loaded ELF section of the program's own file:
//
//   resource of type T and identifier N   section ".qbres.T.N"   (e.g. ".qbres.INI.129")
//
// The build puts the default resources in (cmake/QbVersionInfo.cmake); the patch builder
// replaces them with objcopy. There is one copy per resource: the language variants that the
// Windows lookup chooses between do not exist here.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

std::string ResourceSectionName(std::string_view type, int id);

// The contents of the named section of an ELF image (32- or 64-bit, little-endian); nothing
// when the image is not such a file, has no such section, or the section lies outside it.
// Pure and bounded: safe on any bytes.
std::optional<std::span<const std::byte>> FindElfSection(std::span<const std::byte> image,
                                                         std::string_view name);

// Resource (type, id) of the program file at path; nothing when the file cannot be read or
// carries no such resource.
std::optional<std::vector<std::byte>> LoadResource(const std::filesystem::path& program,
                                                   std::string_view type, int id);

}  // namespace platform
