#pragma once
// Builds patch containers: the refitter program with its profile (and product table, and
// optionally version) sections replaced, then the payload as a ZIP file, then the 16-byte
// trailer (the ZIP's offset as 15 zero-padded digits and a NUL). The result still runs as a
// program. Used by the refitter-pack tool, the tests and the benchmark. BuildContainer packs what
// it is given; the tool checks a patch first (patch_check.h) and packs only a sound one.

#include <filesystem>
#include <optional>
#include <string>

namespace refitpack {

struct PackOptions {
  std::filesystem::path program;                 // a built refitter
  std::filesystem::path profile;                 // becomes resource INI 129
  std::optional<std::filesystem::path> products;  // becomes resource INI 134
  std::filesystem::path payload;                 // a folder (zipped here) or a ZIP file
  std::filesystem::path output;
  // When set: the version section's FileVersion and ProductVersion, with FileDescription and
  // ProductName taken from the profile's Caption.
  std::optional<std::string> patchVersion;
};

// Empty on success, else what went wrong. The output's folder is created when missing; the
// output is replaced atomically. Temporary files live in a PackWorkspace beside the output and
// are gone when this returns.
[[nodiscard]] std::string BuildContainer(const PackOptions& options);

// A ZIP of the folder's files: deflated, names relative to the folder with forward slashes,
// permission bits and modification times kept. Empty on success, else what went wrong.
[[nodiscard]] std::string ZipFolder(const std::filesystem::path& folder, const std::filesystem::path& zip);

}  // namespace refitpack
