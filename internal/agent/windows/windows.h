// The desktop agent's Windows backends over Win32: monitors from EnumDisplayMonitors and capture
// of a monitor's rectangle with GDI (BitBlt with CAPTUREBLT, so layered windows are in the
// picture), the pointer's cursor drawn in with DrawIconEx. The process is made per-monitor DPI
// aware first, so that rectangles are in real pixels.
//
// Thread-safety: the screen belongs to the agent's main loop (platform.h).
#pragma once

#include <memory>

#include "internal/agent/platform.h"

namespace kr::agent::windows {

// The screen of the desktop this thread is attached to.
std::unique_ptr<Screen> NewScreen();

}  // namespace kr::agent::windows
