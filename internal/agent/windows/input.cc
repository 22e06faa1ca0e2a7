// Input injection with SendInput for the Windows desktop.
#include <algorithm>

#include "internal/agent/windows/input_events.h"
#include "internal/agent/windows/windows.h"
#include "internal/desktop/keys.h"

namespace kr::agent::windows {
namespace {

using agentproto::Command;

// The host sends at most this many wheel steps a command; more are not injected.
constexpr int kMaxWheelSteps = 20;

double Clamp01(double v) { return v >= 0 ? std::min(v, 1.0) : 0; }  // NaN gives 0

INPUT Key(WORD vk, WORD scan, DWORD flags) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = scan;
  in.ki.dwFlags = flags;
  return in;
}

INPUT Mouse(LONG dx, LONG dy, DWORD data, DWORD flags) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dx = dx;
  in.mi.dy = dy;
  in.mi.mouseData = data;
  in.mi.dwFlags = flags;
  return in;
}

// Where pixel `offset + (size - 1) * f` of the virtual screen lies in its 0 to 65535 span.
LONG Absolute(int offset, int size, double f, int span) {
  return static_cast<LONG>((offset + (size - 1) * Clamp01(f)) * 65535 / std::max(span - 1, 1));
}

std::vector<INPUT> KeyEvents(const Command& c) {
  const DWORD up = c.d ? 0 : KEYEVENTF_KEYUP;
  // Pause has no scan code of its own that SendInput takes (it is E1 1D 45 on the wire).
  if (c.k == 119) return {Key(VK_PAUSE, 0, up)};
  // Codes 1 to 83 are their own scan codes, and so are 86 to 88 (0x56 to 0x58).
  if ((c.k >= 1 && c.k <= 83) || (c.k >= 86 && c.k <= 88)) {
    return {Key(0, static_cast<WORD>(c.k), up | KEYEVENTF_SCANCODE)};
  }
  const auto scan = desktop::Scancode(c.k);
  if (!scan) return {};
  return {Key(0, scan->code, up | KEYEVENTF_SCANCODE | (scan->ext ? KEYEVENTF_EXTENDEDKEY : 0))};
}

std::vector<INPUT> ButtonEvents(const Command& c) {
  struct Button {
    DWORD down, up, data;
  };
  static constexpr Button kButtons[] = {
      {MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_LEFTUP, 0},
      {MOUSEEVENTF_MIDDLEDOWN, MOUSEEVENTF_MIDDLEUP, 0},
      {MOUSEEVENTF_RIGHTDOWN, MOUSEEVENTF_RIGHTUP, 0},
      {MOUSEEVENTF_XDOWN, MOUSEEVENTF_XUP, XBUTTON1},  // back
      {MOUSEEVENTF_XDOWN, MOUSEEVENTF_XUP, XBUTTON2},  // forward
  };
  if (c.b < 0 || c.b >= static_cast<int>(std::size(kButtons))) return {};
  const Button& b = kButtons[c.b];
  // No move flag: the button acts where the pointer is.
  return {Mouse(0, 0, b.data, c.d ? b.down : b.up)};
}

std::vector<INPUT> WheelEvents(const Command& c) {
  const auto notches = [](int steps) {
    return static_cast<DWORD>(std::clamp(steps, -kMaxWheelSteps, kMaxWheelSteps) * WHEEL_DELTA);
  };
  std::vector<INPUT> out;
  // Windows' vertical wheel is positive away from the user, ours toward.
  if (c.dy != 0) out.push_back(Mouse(0, 0, notches(-c.dy), MOUSEEVENTF_WHEEL));
  if (c.dx != 0) out.push_back(Mouse(0, 0, notches(c.dx), MOUSEEVENTF_HWHEEL));
  return out;
}

class SendInputInput final : public Input {
 public:
  void Apply(const Monitor& cur, const Command& c) override {
    // Read at each command: monitors come and go.
    const VirtualScreen vs{GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                           GetSystemMetrics(SM_CXVIRTUALSCREEN),
                           GetSystemMetrics(SM_CYVIRTUALSCREEN)};
    // One event a call; what SendInput could not inject is lost, like any input in flight.
    for (INPUT& in : InputEvents(cur, c, vs)) SendInput(1, &in, sizeof(INPUT));
  }
};

}  // namespace

std::vector<INPUT> InputEvents(const Monitor& cur, const Command& c, const VirtualScreen& vs) {
  if (c.t == "mm") {
    return {Mouse(Absolute(cur.x - vs.x, cur.w, c.x, vs.w),
                  Absolute(cur.y - vs.y, cur.h, c.y, vs.h), 0,
                  MOUSEEVENTF_MOVE | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_ABSOLUTE)};
  }
  if (c.t == "mb") return ButtonEvents(c);
  if (c.t == "wh") return WheelEvents(c);
  if (c.t == "key") return KeyEvents(c);
  return {};
}

std::unique_ptr<Input> NewInput() { return std::make_unique<SendInputInput>(); }

}  // namespace kr::agent::windows
