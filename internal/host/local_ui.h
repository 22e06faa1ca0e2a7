// LocalUI: how the host talks to the person at the PC. It asks whether a master may take control
// (masters without the Unattended right) and shows that a session is running.
//
// The Linux implementation runs zenity on the user's display: a question box with a time-out,
// and a notification for the banner. The display is looked up each time (a service's user may
// log in and out); without one nobody can be asked (local_ui_zenity.cc).
//
// The Windows implementation shows message boxes of the Remote Desktop Services in the session of
// the physical console (WTSSendMessageW), which a service may do without a window of its own
// (local_ui_windows.cc).
//
// Thread-safety: Ask and Banner may be called from any task; Ask blocks its caller.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/status.h"

namespace kr::host {

inline constexpr const char* kNoLocalInterface = "host: no local interface to ask for confirmation";

class LocalUI {
 public:
  virtual ~LocalUI() = default;
  // Blocks until the person answers, ctx's deadline passes or asking fails. True only for an
  // explicit Yes (a time-out answers No); the error kNoLocalInterface when nobody can be asked.
  [[nodiscard]] virtual base::Result<bool> Ask(const base::Context& ctx, const std::string& title,
                                               const std::string& text) = 0;
  // Shows a notice without blocking; the returned function takes it down. `click` may run when
  // the person clicks the notice.
  virtual std::function<void()> Banner(const std::string& title, const std::string& text,
                                       std::function<void()> click) = 0;
};

// The question box's time-out in whole seconds: 30 without a deadline, else the whole seconds
// left until it (fraction dropped), at least 1.
int AskTimeoutSeconds(const base::Context& ctx, base::Clock& clock);

// The environment a program needs to show on the person's display (DISPLAY, XAUTHORITY, ...),
// added to ours; an error when there is no display to show on.
using DisplayFinder = std::function<base::Result<std::map<std::string, std::string>>()>;

// The display of a process started in the user's graphical session: its own $DISPLAY (or
// $WAYLAND_DISPLAY), so nothing to add; an error without either.
base::Result<std::map<std::string, std::string>> OwnDisplay();

// zenity on the display `find` gives. `program` is the zenity to run (tests give their own).
std::unique_ptr<LocalUI> NewZenityUI(std::string program = "zenity",
                                     base::Clock* clock = &base::RealClock(),
                                     DisplayFinder find = OwnDisplay);

// One message box in the console session: its time-out, and whether the caller waits for the
// answer.
struct ConsoleMessage {
  std::string title, text;
  uint32_t style = 0;  // MB_ flags
  int timeout_seconds = 0;
  bool wait = false;
};
// Shows a message box and gives the button pressed (IDYES is 6; a time-out gives another value).
using ConsoleMessageSender = std::function<base::Result<int>(const ConsoleMessage&)>;

// The system's sender: WTSSendMessageW in the active console session; an error when there is
// none or the message service refuses.
base::Result<int> SendConsoleMessage(const ConsoleMessage& m);

// The Windows LocalUI: a Yes/No question box (style 0x50024) with AskTimeoutSeconds, and a banner
// (style 0x40040, 10 s) that shows without waiting and cannot be taken down. `send` stands in for
// the system in tests.
std::unique_ptr<LocalUI> NewWtsUI(base::Clock* clock = &base::RealClock(),
                                  ConsoleMessageSender send = SendConsoleMessage);

}  // namespace kr::host
