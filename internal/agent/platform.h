// The desktop agent's platform pieces: the screen (monitors and capture), input injection and the
// clipboard. The main loop (agent.h) drives them; each platform (X11, Windows) provides its own
// implementations in a folder of its own.
//
// Thread-safety: Screen, Grabber and Input belong to the agent's main loop. A Clipboard runs a
// task of its own; its methods may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/agentproto/agentproto.h"
#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/status.h"

namespace kr::agent {

using agentproto::Monitor;

// The capture of one monitor's rectangle.
class Grabber {
 public:
  virtual ~Grabber() = default;
  // Refreshes the picture: the rectangle's pixels with the pointer's cursor painted in.
  [[nodiscard]] virtual base::Status Grab() = 0;
  // False when the last Grab knew that nothing had been drawn and the pointer had not changed
  // since the one before, so the picture is the same; true when it may differ (always, for a
  // grabber that cannot tell).
  virtual bool Changed() const { return true; }
  // The last picture: top-down BGRA (the fourth byte undefined), rows of exactly width() * 4
  // bytes. Valid until the next Grab.
  virtual const uint8_t* Pixels() const = 0;
  virtual int width() const = 0;
  virtual int height() const = 0;
};

class Screen {
 public:
  virtual ~Screen() = default;
  // The monitors in the system's enumeration order, IDs "0", "1", ... by position.
  virtual std::vector<Monitor> ListMonitors() = 0;
  // The size of the primary screen, for the monitor of last resort.
  virtual std::pair<int, int> ScreenSize() = 0;
  // A grabber of the rectangle of m; "no screen" when it has no size.
  [[nodiscard]] virtual base::Result<std::unique_ptr<Grabber>> NewGrabber(const Monitor& m) = 0;
};

class Input {
 public:
  virtual ~Input() = default;
  // Injects the input command c ("mm", "mb", "wh", "key"; other types do nothing), pointer
  // positions being fractions of the monitor `cur`. Failures go unnoticed: such input is lost.
  virtual void Apply(const Monitor& cur, const agentproto::Command& c) = 0;
};

class Clipboard {
 public:
  // Texts that appear on the clipboard from elsewhere, at most kMaxClipboardText bytes, never
  // the texts given to Set. Holds 4; a fifth pending text is dropped.
  virtual base::Chan<std::string>& Changes() = 0;
  // Puts text on the clipboard, waiting while 4 texts are pending.
  [[nodiscard]] virtual base::Status Set(const base::Context& ctx, std::string text) = 0;
  // Stops the clipboard's task.
  virtual ~Clipboard() = default;
};

// What one desktop offers the agent.
struct Desktop {
  std::string name;  // reported in the "desktop" event
  std::unique_ptr<Screen> screen;
  std::unique_ptr<Input> input;
  // Moves the main loop's thread to the surface that receives input now (on Windows, the input
  // desktop: the user's, or the secure one of the lock screen and elevation prompts) and gives
  // its name; nothing when it is still the one of the last call, or when it cannot be told.
  // Empty where there is only one surface (X11).
  std::function<std::optional<std::string>()> follow;
  // Locks the session at once; empty where a program does it (Options::lock_commands).
  std::function<base::Status()> lock;
};

// The monitors on offer and the one to capture.
struct MonitorChoice {
  std::vector<Monitor> monitors;
  Monitor chosen;
};

// Chooses among the monitors that `listed` holds (IDs "0", "1", ... by position) and, when none
// of them is a primary monitor with a width, the whole screen of `screen_size`: a monitor named
// "primary" at the origin, flagged primary, listed last under the next ID, so that it can be
// asked for like any other. The choice is the monitor whose ID is `want`, else the primary one
// (the last one flagged), which is the whole screen when there is no other.
MonitorChoice PickMonitor(std::vector<Monitor> listed, const std::string& want,
                          std::pair<int, int> screen_size);

}  // namespace kr::agent
