/*
 * Settles Qt's platform from three environment values. ChooseDisplay is a pure decision over its
 * arguments, X11DisplayAnswers makes the real connection attempt, and ApplyDisplayChoice joins the
 * two and writes the result back into the environment, where Qt will read it.
 */
#include "bridge/shell/display_platform.h"

#include <xcb/xcb.h>

#include <cstdlib>

#include "platform/trace.h"

DisplayChoice ChooseDisplay(const char* qpaPlatform, const char* display, const char* waylandDisplay,
                            const std::function<bool()>& displayAnswers) {
  // An empty variable counts as unset: with QT_QPA_PLATFORM="" and DISPLAY=":0" the display is
  // still probed.
  auto named = [](const char* value) { return value != nullptr && *value != '\0'; };
  if (named(qpaPlatform) || named(waylandDisplay)) return DisplayChoice::kAsConfigured;
  if (!named(display)) return DisplayChoice::kOffscreenNoDisplay;
  return displayAnswers() ? DisplayChoice::kX11 : DisplayChoice::kOffscreenUnreachable;
}

bool X11DisplayAnswers() {
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  // xcb_connect returns an object even when it fails, so the error has to be asked for.
  const bool answers = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);  // also frees a connection in error
  return answers;
}

DisplayChoice ApplyDisplayChoice() {
  const char* display = std::getenv("DISPLAY");
  const DisplayChoice choice =
      ChooseDisplay(std::getenv("QT_QPA_PLATFORM"), display, std::getenv("WAYLAND_DISPLAY"), X11DisplayAnswers);
  if (choice == DisplayChoice::kOffscreenNoDisplay || choice == DisplayChoice::kOffscreenUnreachable) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  if (choice == DisplayChoice::kOffscreenUnreachable) {
    // This choice is made only for a non-empty DISPLAY, so display is not null here.
    platform::TraceF(platform::TraceLevel::kWarning,
                     "[ZELBridge] - The display DISPLAY=%s cannot be reached; the window runs offscreen.", display);
  }
  return choice;
}
