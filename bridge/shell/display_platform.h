#pragma once
// Which display Qt is to use, chosen before the application object exists: Qt ends the process
// when its platform cannot start, so a display that cannot be reached must never get to it.
//
// Main thread, at start-up only.

#include <functional>
#include <string>

enum class DisplayChoice {
  kAsConfigured,          // QT_QPA_PLATFORM is set, or a Wayland display is named: Qt decides
  kX11,                   // DISPLAY names a display that answers
  kOffscreenNoDisplay,    // no display at all (a service)
  kOffscreenUnreachable,  // DISPLAY names a display that does not answer
};

// The choice for these environment values; `displayAnswers` is asked only when DISPLAY decides.
DisplayChoice ChooseDisplay(const char* qpaPlatform, const char* display, const char* waylandDisplay,
                            const std::function<bool()>& displayAnswers);

// Whether the X display named by DISPLAY accepts a connection (with this process's
// authorisation), as Qt's connection would.
bool X11DisplayAnswers();

// Chooses for this process, sets QT_QPA_PLATFORM=offscreen where needed and traces the fall-back
// from an unreachable display in one line.
DisplayChoice ApplyDisplayChoice();
