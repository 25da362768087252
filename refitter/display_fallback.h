#pragma once
// An interactive run needs a window someone can see; without one it runs as the silent mode
// does. These decide which, around the creation of the Qt application object, so that an
// unreachable display ends in the silent run instead of an abort inside Qt.
//
// Called on the main thread only; they read and set the process environment.

#include <optional>
#include <string>

namespace refitter {

// Before the application object: why there is no display at all (neither DISPLAY nor
// WAYLAND_DISPLAY nor QT_QPA_PLATFORM is set), or nothing.
std::optional<std::string> MissingDisplay();

// Before the application object: Qt is told to try the display first and the windowless
// platform after it, so a display that cannot be reached is no fatal error.
void AllowWindowlessFallback();

// After the application object exists: why its platform shows no window, or nothing.
std::optional<std::string> WindowlessPlatform();

}  // namespace refitter
