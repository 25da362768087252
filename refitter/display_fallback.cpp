/*
 * Judges from environment variables, and later from the platform Qt actually picked, whether a
 * window can be seen. The variable must be rewritten before the application object exists, because
 * Qt reads QT_QPA_PLATFORM while constructing it.
 */
#include "refitter/display_fallback.h"

#include <QGuiApplication>
#include <cstdlib>
#include <string_view>

namespace refitter {
namespace {

constexpr const char* kPlatformVariable = "QT_QPA_PLATFORM";
constexpr std::string_view kWindowless = "offscreen";

// An unset variable and one set to nothing both come back empty, so the callers treat them alike.
std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

std::optional<std::string> MissingDisplay() {
  if (!Variable("DISPLAY").empty() || !Variable("WAYLAND_DISPLAY").empty() || !Variable(kPlatformVariable).empty())
    return std::nullopt;
  return "no display: neither DISPLAY nor WAYLAND_DISPLAY is set";
}

// With only DISPLAY set the result is "xcb;offscreen", with both displays "wayland;xcb;offscreen".
// A preset "xcb" becomes "xcb;offscreen", and a value that already names offscreen stays as it is.
void AllowWindowlessFallback() {
  std::string platforms = Variable(kPlatformVariable);
  if (platforms.empty()) {
    if (!Variable("WAYLAND_DISPLAY").empty()) platforms = "wayland;";
    if (!Variable("DISPLAY").empty()) platforms += "xcb;";
  } else if (platforms.find(kWindowless) == std::string::npos) {
    platforms += ";";
  }
  if (platforms.find(kWindowless) == std::string::npos) platforms += kWindowless;
  ::setenv(kPlatformVariable, platforms.c_str(), 1);
}

std::optional<std::string> WindowlessPlatform() {
  const std::string platform = QGuiApplication::platformName().toStdString();
  if (platform != kWindowless && platform != "minimal") return std::nullopt;
  std::string requested = Variable(kPlatformVariable);
  // The first entry tells a request from a fallback: "offscreen" was asked for, while
  // "xcb;offscreen" ending on offscreen means the display failed.
  if (requested.substr(0, requested.find(';')) == platform) return "QT_QPA_PLATFORM=" + platform + " shows no window";
  std::string display = Variable("DISPLAY");
  if (display.empty()) display = Variable("WAYLAND_DISPLAY");
  if (display.empty()) return "no display could be opened (QT_QPA_PLATFORM=" + requested + ")";
  return "the display " + display + " cannot be reached";
}

}  // namespace refitter
