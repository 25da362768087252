#pragma once
// What the patch builder checks before it packs: that the profile says what the program needs
// to install anything, and that the payload lies where the profile will look for it. Every
// fault is reported, each naming its file; the builder packs nothing while there is one.
// Reads the profile as the patch program does (refitter/patch_profile.h). Any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace refitpack {

// The faults of a profile file: no [Info] section, a missing or unusable ZipName, FileName or
// Path, numbers that are not numbers, a version check without versions or with alternatives
// that are not versions of digits and dots.
[[nodiscard]] std::vector<std::string> CheckProfile(const std::filesystem::path& profile);

// The faults of a payload (a folder or a ZIP file) for the profile: it must be readable, hold
// everything under one top folder named ZipName, and carry each extra program the profile
// runs from the archive, executable.
[[nodiscard]] std::vector<std::string> CheckPayload(const std::filesystem::path& profile, const std::filesystem::path& payload);

// True when text is a version of one to four numbers joined by dots, each below 65536.
[[nodiscard]] bool IsVersionNumber(std::string_view text);

}  // namespace refitpack
