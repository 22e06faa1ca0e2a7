// The GDI screen under Wine on the test's X server, whose root window CMake paints #3366cc
// (internal/agent/CMakeLists.txt) and which is 1024x768 (scripts/test-windows).
#include <windows.h>

#include <gtest/gtest.h>

#include "internal/agent/windows/windows.h"

namespace kr::agent::windows {
namespace {

TEST(GdiScreen, ListsTheDisplayAsOnePrimaryMonitor) {
  auto screen = NewScreen();
  auto monitors = screen->ListMonitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].id, "0");
  EXPECT_FALSE(monitors[0].name.empty());
  EXPECT_EQ(monitors[0].x, 0);
  EXPECT_EQ(monitors[0].y, 0);
  EXPECT_EQ(monitors[0].w, 1024);
  EXPECT_EQ(monitors[0].h, 768);
  EXPECT_TRUE(monitors[0].primary);
  EXPECT_EQ(screen->ScreenSize(), std::make_pair(1024, 768));
}

// A part of the screen away from the corner.
constexpr Monitor kPart{.id = "0", .x = 600, .y = 500, .w = 64, .h = 48};

TEST(GdiScreen, GrabsTheRootWindowsColour) {
  auto screen = NewScreen();
  ASSERT_TRUE(SetCursorPos(0, 0));  // the pointer's cursor out of the picture
  auto grabber = screen->NewGrabber(kPart);
  ASSERT_TRUE(grabber.ok()) << grabber.status().text();
  ASSERT_TRUE((*grabber)->Grab().ok());
  ASSERT_EQ((*grabber)->width(), 64);
  ASSERT_EQ((*grabber)->height(), 48);
  const uint8_t* px = (*grabber)->Pixels();
  for (int i = 0; i < 64 * 48; ++i) {
    ASSERT_EQ(px[i * 4 + 0], 0xcc) << "pixel " << i;  // blue
    ASSERT_EQ(px[i * 4 + 1], 0x66) << "pixel " << i;  // green
    ASSERT_EQ(px[i * 4 + 2], 0x33) << "pixel " << i;  // red
  }
}

TEST(GdiScreen, RefusesAnEmptyRectangle) {
  auto grabber = NewScreen()->NewGrabber(Monitor{.id = "0", .w = 0, .h = 768});
  ASSERT_FALSE(grabber.ok());
  EXPECT_EQ(grabber.status().text(), "no screen");
}

}  // namespace
}  // namespace kr::agent::windows
