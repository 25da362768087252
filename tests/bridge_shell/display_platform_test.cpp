/*
 * Checks how ChooseDisplay decides, from three settings and a probe it calls only when needed,
 * whether Qt starts as configured, on X11 or offscreen.
 */
#include <gtest/gtest.h>

#include "bridge/shell/display_platform.h"

namespace {

TEST(DisplayPlatformTest, ChoosesWithoutEverLettingQtMeetADeadDisplay) {
  struct Case {
    const char* qpa;
    const char* display;
    const char* wayland;
    bool answers;
    DisplayChoice choice;
    bool asked;
  };
  // Empty strings count as unset. A configured platform or a Wayland display settles the choice
  // without the probe, which runs only in the last three rows: an answer gives kX11, none gives
  // kOffscreenUnreachable.
  const Case cases[] = {
      {"offscreen", ":0", nullptr, true, DisplayChoice::kAsConfigured, false},
      {"xcb", nullptr, nullptr, false, DisplayChoice::kAsConfigured, false},
      {nullptr, nullptr, "wayland-0", false, DisplayChoice::kAsConfigured, false},
      {nullptr, nullptr, nullptr, false, DisplayChoice::kOffscreenNoDisplay, false},
      {"", "", "", false, DisplayChoice::kOffscreenNoDisplay, false},
      {nullptr, ":0", nullptr, true, DisplayChoice::kX11, true},
      {nullptr, ":99", nullptr, false, DisplayChoice::kOffscreenUnreachable, true},
      {"", ":99", "", false, DisplayChoice::kOffscreenUnreachable, true},
  };
  for (const Case& c : cases) {
    bool asked = false;
    const DisplayChoice choice = ChooseDisplay(c.qpa, c.display, c.wayland, [&] {
      asked = true;
      return c.answers;
    });
    EXPECT_EQ(choice, c.choice) << (c.display ? c.display : "(none)");
    EXPECT_EQ(asked, c.asked) << (c.display ? c.display : "(none)");
  }
}

}  // namespace
