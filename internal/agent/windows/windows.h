// The desktop agent's Windows backends over Win32: monitors from EnumDisplayMonitors and capture
// of a monitor's rectangle with GDI (BitBlt with CAPTUREBLT, so layered windows are in the
// picture), the pointer's cursor drawn in with DrawIconEx. The process is made per-monitor DPI
// aware first, so that rectangles are in real pixels. Input goes in with SendInput
// (input_events.h says what each command becomes).
//
// Thread-safety: the screen and the input belong to the agent's main loop (platform.h).
#pragma once

#include <memory>

#include "internal/agent/platform.h"

namespace kr::agent::windows {

// The screen of the desktop this thread is attached to.
std::unique_ptr<Screen> NewScreen();

// Input injection into the desktop this thread is attached to.
std::unique_ptr<Input> NewInput();

}  // namespace kr::agent::windows
