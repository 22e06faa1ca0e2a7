// The exact records that input commands become.
#include "internal/agent/windows/input_events.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kr::agent::windows {
namespace {

using agentproto::Command;

// One record, as the fields that matter: keyboard (vk, scan, flags) or mouse (dx, dy, data,
// flags).
struct Event {
  DWORD type;
  // Keyboard values are WORDs and mouse offsets are signed LONGs, so a LONG holds either without
  // loss.
  LONG a, b;  // vk and scan, or dx and dy
  DWORD data, flags;
  // Compares all five fields, so one wrong flag bit or a swapped code fails the vector comparisons
  // below.
  bool operator==(const Event&) const = default;
};

// Calls InputEvents directly and sends nothing, so the real pointer and keyboard stay untouched.
// The order of the records is kept, since one command may give two.
std::vector<Event> Events(const Monitor& cur, const Command& c, const VirtualScreen& vs) {
  std::vector<Event> out;
  for (const INPUT& in : InputEvents(cur, c, vs)) {
    // The INPUT record holds a union, and its type says which member may be read. Keyboard records
    // have no data of their own, so that field is set to 0, as KeyEvent expects.
    if (in.type == INPUT_KEYBOARD) {
      out.push_back({in.type, in.ki.wVk, in.ki.wScan, 0, in.ki.dwFlags});
    } else {
      out.push_back({in.type, in.mi.dx, in.mi.dy, in.mi.mouseData, in.mi.dwFlags});
    }
  }
  return out;
}

// The x and y left out are 0, so this monitor covers kFullHdScreen exactly.
const Monitor kFullHd{.id = "0", .w = 1920, .h = 1080, .primary = true};
constexpr VirtualScreen kFullHdScreen{.w = 1920, .h = 1080};

Event KeyEvent(WORD vk, WORD scan, DWORD flags) { return {INPUT_KEYBOARD, vk, scan, 0, flags}; }
// The zero offsets are part of the check: buttons and wheel steps must not carry a movement.
Event MouseEvent(DWORD data, DWORD flags) { return {INPUT_MOUSE, 0, 0, data, flags}; }

// The flags are sums of 1 (extended), 2 (key up) and 8 (scan code): releasing ArrowLeft gives 8 +
// 2 + 1 = 11. A case without d is a release. Code 84 lies between the ranges 1 to 83 and 86 to 88
// that are their own scan codes, so it reaches the key table, which must have no entry for it.
TEST(InputEvents, KeysGoByScanCodeWithTheExtendedFlagFromTheTable) {
  struct Case {
    Command c;
    std::vector<Event> want;
  } cases[] = {
      {{.t = "key", .d = true, .k = 30}, {KeyEvent(0, 0x1E, 8)}},  // KeyA
      {{.t = "key", .k = 30}, {KeyEvent(0, 0x1E, 8 | 2)}},
      {{.t = "key", .d = true, .k = 105}, {KeyEvent(0, 0x4B, 9)}},  // ArrowLeft, extended
      {{.t = "key", .k = 105}, {KeyEvent(0, 0x4B, 11)}},
      {{.t = "key", .d = true, .k = 89}, {KeyEvent(0, 0x73, 8)}},  // IntlRo: not extended
      {{.t = "key", .d = true, .k = 87}, {KeyEvent(0, 0x57, 8)}},  // F11: its own code
      {{.t = "key", .d = true, .k = 119}, {KeyEvent(VK_PAUSE, 0, 0)}},
      {{.t = "key", .k = 119}, {KeyEvent(VK_PAUSE, 0, 2)}},
      {{.t = "key", .d = true, .k = 84}, {}},  // no key
      {{.t = "key", .d = true, .k = 0}, {}},
      {{.t = "key", .d = true, .k = 1u << 31}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Events(kFullHd, c.c, kFullHdScreen), c.want) << c.c.k << (c.c.d ? " down" : " up");
  }
}

TEST(InputEvents, ButtonsActWherePointerIsAndWheelStepsAreNotches) {
  // mouseData is unsigned, so a backward step travels as its two's complement: -360 becomes
  // 4294966936. The cast is explicit because braces refuse a narrowing conversion.
  const auto neg = [](int v) { return static_cast<DWORD>(v); };
  // A vertical step changes sign and a horizontal one keeps it: dy 3 gives -3 * 120 = -360, dx -1
  // gives -120. With both set, the vertical record comes first.
  struct Case {
    Command c;
    std::vector<Event> want;
  } cases[] = {
      {{.t = "mb", .b = 0, .d = true}, {MouseEvent(0, MOUSEEVENTF_LEFTDOWN)}},
      {{.t = "mb", .b = 0}, {MouseEvent(0, MOUSEEVENTF_LEFTUP)}},
      {{.t = "mb", .b = 1, .d = true}, {MouseEvent(0, MOUSEEVENTF_MIDDLEDOWN)}},
      {{.t = "mb", .b = 2}, {MouseEvent(0, MOUSEEVENTF_RIGHTUP)}},
      {{.t = "mb", .b = 3, .d = true}, {MouseEvent(XBUTTON1, MOUSEEVENTF_XDOWN)}},
      {{.t = "mb", .b = 4}, {MouseEvent(XBUTTON2, MOUSEEVENTF_XUP)}},
      {{.t = "mb", .b = 5, .d = true}, {}},
      {{.t = "mb", .b = -1, .d = true}, {}},
      {{.t = "wh", .dy = 3}, {MouseEvent(neg(-360), MOUSEEVENTF_WHEEL)}},
      {{.t = "wh", .dx = -1, .dy = -1},
       {MouseEvent(120, MOUSEEVENTF_WHEEL), MouseEvent(neg(-120), MOUSEEVENTF_HWHEEL)}},
      {{.t = "wh", .dx = 1000}, {MouseEvent(20 * 120, MOUSEEVENTF_HWHEEL)}},  // at most 20
      {{.t = "wh"}, {}},
      {{.t = "clip", .text = "x"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Events(kFullHd, c.c, kFullHdScreen), c.want)
        << c.c.t << " b " << c.c.b << " dx " << c.c.dx << " dy " << c.c.dy;
  }
}

// Positions span the virtual screen 0 to 65535, the monitor's first pixel to its last.
TEST(InputEvents, PointerPositionsAreAbsoluteOverTheVirtualScreen) {
  constexpr DWORD kMove = MOUSEEVENTF_MOVE | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_ABSOLUTE;
  // A second monitor of 1280x1024 to the left of the Full HD one.
  constexpr VirtualScreen kTwo{.x = -1280, .y = 0, .w = 3200, .h = 1080};
  // Shorter than the virtual screen, so its last row falls short of 65535: 1023 * 65535 / 1079 is
  // cut to 62133.
  const Monitor kLeft{.id = "1", .x = -1280, .w = 1280, .h = 1024};
  // Results are truncated, not rounded: the middle is 959.5 * 65535 / 1919 = 32767.5, which gives
  // 32767.
  struct Case {
    Monitor m;
    VirtualScreen vs;
    double x, y;
    LONG dx, dy;
  } cases[] = {
      {kFullHd, kFullHdScreen, 0.5, 0.5, 32767, 32767},
      {kFullHd, kFullHdScreen, 0, 0, 0, 0},
      {kFullHd, kFullHdScreen, 1, 1, 65535, 65535},
      {kFullHd, kFullHdScreen, -3, 7, 0, 65535},  // clamped to the monitor
      {kFullHd, kFullHdScreen, std::nan(""), 0, 0, 0},
      {kFullHd, kTwo, 0, 0, 26222, 0},  // trunc(1280 * 65535 / 3199)
      {kLeft, kTwo, 1, 1, 26201, 62133},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Events(c.m, {.t = "mm", .x = c.x, .y = c.y}, c.vs),
              (std::vector<Event>{{INPUT_MOUSE, c.dx, c.dy, 0, kMove}}))
        << c.m.id << " " << c.x << "," << c.y;
  }
}

}  // namespace
}  // namespace kr::agent::windows
