// Input injection through XTEST for the X11 desktop.
#include <xcb/xtest.h>

#include <algorithm>
#include <cmath>

#include "internal/agent/x11/connection.h"
#include "internal/agent/x11/x11_internal.h"

namespace kr::agent::x11 {
namespace {

using agentproto::Command;

// The host sends at most this many wheel steps a command; more are not injected.
constexpr int kMaxWheelSteps = 20;

double Clamp01(double v) { return v >= 0 ? std::min(v, 1.0) : 0; }  // NaN gives 0

// The pixel at fraction f of a monitor `size` pixels across: 0 the first, 1 the last, the
// fraction part dropped. A master that means pixel p sends p / (size - 1), whose product with
// (size - 1) may come out a hair below p; the allowance keeps it p.
int PixelAt(double f, int size) {
  return static_cast<int>((size - 1) * Clamp01(f) + 1e-6);
}

// The X button of a protocol button: left, middle, right, then the two extra buttons (back and
// forward, X buttons 8 and 9).
int ButtonOf(int b) {
  switch (b) {
    case 0:
      return 1;
    case 1:
      return 2;
    case 2:
      return 3;
    case 3:
      return 8;
    case 4:
      return 9;
    default:
      return 0;
  }
}

class XTestInput final : public Input {
 public:
  explicit XTestInput(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {
    const xcb_setup_t* setup = xcb_get_setup(conn_->get());
    min_keycode_ = setup->min_keycode;
    max_keycode_ = setup->max_keycode;
  }

  void Apply(const Monitor& cur, const Command& c) override {
    if (c.t == "mm") {
      const int x = cur.x + PixelAt(c.x, cur.w);
      const int y = cur.y + PixelAt(c.y, cur.h);
      Fake(XCB_MOTION_NOTIFY, 0, x, y);
    } else if (c.t == "mb") {
      if (const int button = ButtonOf(c.b); button != 0) {
        Fake(c.d ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, static_cast<uint8_t>(button));
      }
    } else if (c.t == "wh") {
      // Vertical first; X scrolls by clicks of buttons 4 (up), 5 (down), 6 (left), 7 (right).
      Wheel(c.dy, 4, 5);
      Wheel(c.dx, 6, 7);
    } else if (c.t == "key") {
      // Key codes are Linux input event codes, which X numbers 8 higher. Every code the server
      // has a keycode for is sent; the keyboard map decides what it means.
      const int64_t keycode = static_cast<int64_t>(c.k) + 8;
      if (c.k == 0 || keycode < min_keycode_ || keycode > max_keycode_) return;
      Fake(c.d ? XCB_KEY_PRESS : XCB_KEY_RELEASE, static_cast<uint8_t>(keycode));
    } else {
      return;
    }
    xcb_flush(conn_->get());
  }

 private:
  void Fake(uint8_t type, uint8_t detail, int x = 0, int y = 0) {
    xcb_test_fake_input(conn_->get(), type, detail, XCB_CURRENT_TIME, conn_->root(),
                        static_cast<int16_t>(x), static_cast<int16_t>(y), 0);
  }

  void Wheel(int steps, uint8_t negative, uint8_t positive) {
    const int n = std::min(steps < 0 ? -static_cast<int64_t>(steps) : steps,
                           static_cast<int64_t>(kMaxWheelSteps));
    const uint8_t button = steps < 0 ? negative : positive;
    for (int i = 0; i < n; ++i) {
      Fake(XCB_BUTTON_PRESS, button);
      Fake(XCB_BUTTON_RELEASE, button);
    }
  }

  std::shared_ptr<Connection> conn_;
  int min_keycode_ = 8, max_keycode_ = 255;
};

}  // namespace

base::Result<std::unique_ptr<Input>> NewInput(std::shared_ptr<Connection> conn) {
  xcb_connection_t* c = conn->get();
  auto r = Take(xcb_test_get_version_reply(c, xcb_test_get_version(c, 2, 2), nullptr));
  if (!r) return base::Status::Error("x11: no XTEST extension");
  return std::unique_ptr<Input>(new XTestInput(std::move(conn)));
}

}  // namespace kr::agent::x11
