// SendInput under Wine on the test's X server (1024x768, scripts/test-windows): the pointer
// goes to the monitor's pixel (and the X server's pointer with it: CMake asks xdotool where it
// is after the last move); keys, buttons and the wheel reach a window of ours as the messages a
// real keyboard and mouse give. Wine hands injected keys to its own windows, not to other X
// clients, so a window of ours is where keys can be seen.
#include <windows.h>

#include <gtest/gtest.h>

#include "internal/agent/windows/windows.h"

namespace kr::agent::windows {
namespace {

using agentproto::Command;

constexpr int kW = 1024, kH = 768;
const Monitor kWhole{.id = "0", .w = kW, .h = kH, .primary = true};

TEST(SendInput, PointerGoesToTheMonitorsPixel) {
  auto input = NewInput();
  struct Move {
    double x, y;
    int px, py;
  } moves[] = {{0.25, 0.5, 255, 383},
               {0, 0, 0, 0},
               {1, 1, kW - 1, kH - 1},
               {-3, 7, 0, kH - 1},
               // A master that means pixel p sends p / (w - 1). The last: where CMake looks.
               {11.0 / (kW - 1), 502.0 / (kH - 1), 11, 502}};
  for (const Move& m : moves) {
    input->Apply(kWhole, {.t = "mm", .x = m.x, .y = m.y});
    POINT p{};
    ASSERT_TRUE(GetCursorPos(&p));
    EXPECT_EQ(std::make_pair(int(p.x), int(p.y)), std::make_pair(m.px, m.py)) << m.x << "," << m.y;
  }
}

// What the window heard: a message and its detail (scan code with 0x100 for extended keys, the
// extra button, the wheel's delta).
struct Heard {
  UINT msg;
  int detail;
  bool operator==(const Heard&) const = default;
};
std::vector<Heard>* heard = nullptr;

LRESULT CALLBACK Listen(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_KEYDOWN:
    case WM_KEYUP:
      heard->push_back({msg, static_cast<int>((lp >> 16) & 0x1ff)});
      return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_MBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
      heard->push_back({msg, 0});
      return 0;
    case WM_XBUTTONDOWN:
    case WM_XBUTTONUP:
      heard->push_back({msg, HIWORD(wp)});
      return TRUE;
    case WM_MOUSEWHEEL:
    case WM_MOUSEHWHEEL:
      heard->push_back({msg, GET_WHEEL_DELTA_WPARAM(wp)});
      return 0;
    default:
      return DefWindowProcW(w, msg, wp, lp);
  }
}

// Pumps the window's messages until it has heard more than `count` or 10 s passed.
void PumpUntilHeard(size_t count) {
  const ULONGLONG end = GetTickCount64() + 10000;
  while (heard->size() <= count && GetTickCount64() < end) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  }
}

TEST(SendInput, KeysButtonsAndWheelReachTheFocusedWindow) {
  std::vector<Heard> got;
  heard = &got;
  WNDCLASSW wc{};
  wc.lpfnWndProc = Listen;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"KrInputTest";
  ASSERT_NE(RegisterClassW(&wc), 0);
  HWND window = CreateWindowExW(WS_EX_TOPMOST, L"KrInputTest", L"input", WS_POPUP | WS_VISIBLE, 0,
                                0, kW, kH, nullptr, nullptr, wc.hInstance, nullptr);
  ASSERT_NE(window, nullptr);
  SetForegroundWindow(window);
  SetFocus(window);
  auto input = NewInput();
  input->Apply(kWhole, {.t = "mm", .x = 0.5, .y = 0.5});  // over the window

  // Each command and what the window must hear next; commands that give nothing come before one
  // that does, so a stray message would show up in its place.
  struct Step {
    std::vector<Command> commands;
    Heard want;
  } steps[] = {
      {{{.t = "key", .d = true, .k = 30}}, {WM_KEYDOWN, 0x1E}},
      {{{.t = "key", .k = 30}}, {WM_KEYUP, 0x1E}},
      {{{.t = "key", .d = true, .k = 84}, {.t = "key", .d = true, .k = 105}},
       {WM_KEYDOWN, 0x14B}},  // ArrowLeft, extended
      {{{.t = "key", .k = 105}}, {WM_KEYUP, 0x14B}},
      {{{.t = "key", .d = true, .k = 88}}, {WM_KEYDOWN, 0x58}},  // F12
      {{{.t = "key", .k = 88}}, {WM_KEYUP, 0x58}},
      {{{.t = "mb", .b = 0, .d = true}}, {WM_LBUTTONDOWN, 0}},
      {{{.t = "mb", .b = 0}}, {WM_LBUTTONUP, 0}},
      {{{.t = "mb", .b = 7, .d = true}, {.t = "mb", .b = 2, .d = true}}, {WM_RBUTTONDOWN, 0}},
      {{{.t = "mb", .b = 2}}, {WM_RBUTTONUP, 0}},
      {{{.t = "mb", .b = 3, .d = true}}, {WM_XBUTTONDOWN, XBUTTON1}},
      {{{.t = "mb", .b = 3}}, {WM_XBUTTONUP, XBUTTON1}},
      {{{.t = "mb", .b = 4, .d = true}}, {WM_XBUTTONDOWN, XBUTTON2}},
      {{{.t = "mb", .b = 4}}, {WM_XBUTTONUP, XBUTTON2}},
      {{{.t = "wh", .dx = -1, .dy = 2}}, {WM_MOUSEWHEEL, -240}},  // vertical first
      {{}, {WM_MOUSEHWHEEL, -120}},
  };
  size_t next = 0;  // in `got`
  for (const Step& s : steps) {
    for (const Command& c : s.commands) input->Apply(kWhole, c);
    PumpUntilHeard(next);
    ASSERT_GT(got.size(), next) << "nothing heard for message " << s.want.msg;
    EXPECT_EQ(got[next], s.want) << "message " << got[next].msg << " instead of " << s.want.msg;
    next++;
  }
  DestroyWindow(window);
  heard = nullptr;
}

}  // namespace
}  // namespace kr::agent::windows
