// The desktop agent's X11 backends over xcb: capture of a monitor's rectangle through MIT-SHM
// with the XFixes cursor painted in, monitors from RandR, input through XTest (key codes are
// Linux input event codes, X keycode = code + 8), and the CLIPBOARD selection in UTF-8.
//
// Thread-safety: the Desktop's screen and input belong to the agent's main loop; the Clipboard
// runs a thread of its own with a connection of its own (platform.h).
#pragma once

#include <memory>
#include <string>

#include "internal/agent/platform.h"
#include "internal/base/status.h"

namespace kr::agent::x11 {

// Connects to `display` (empty: $DISPLAY) for capture and input; the desktop is named after it.
[[nodiscard]] base::Result<Desktop> OpenDesktop(const std::string& display);

// Starts watching the CLIPBOARD selection of `display` from a thread and a window of its own.
[[nodiscard]] base::Result<std::unique_ptr<Clipboard>> StartClipboard(const std::string& display);

}  // namespace kr::agent::x11
