#pragma once
// Where the Windows system folders lie on Linux. Every folder of the table lies under $QB_ROOT
// when that variable is set, so tests and the demo never touch the machine's own folders.
//
//   common application data   /var/lib
//   Windows folder             /etc/quenbrook
//   all-users Templates        /var/lib/Quenbrook/Templates
//   HKLM, 64-bit view          /etc/quenbrook/registry/HKLM64.reg
//   HKLM, 32-bit view          /etc/quenbrook/registry/HKLM32.reg
//
// The install folder of a program is the folder of its executable; $QB_INSTALL_DIR replaces it
// so that several test runs of one binary keep their settings files apart.

#include <filesystem>
#include <string>

namespace platform {

enum class RegistryView { k64, k32 };

std::filesystem::path CommonAppDataFolder();
std::filesystem::path WindowsFolder();
std::filesystem::path CommonTemplatesFolder();
std::filesystem::path RegistryFile(RegistryView view);

// Full path of the running executable; empty when it cannot be read.
std::filesystem::path ExecutablePath();
// $QB_INSTALL_DIR, else the executable's folder; empty when neither is known.
std::filesystem::path InstallFolder();

// Prefix of every system-wide object name ($QB_NAMESPACE, empty by default).
std::string ObjectNamespace();

}  // namespace platform
