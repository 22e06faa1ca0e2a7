// The desktop agent's Windows backends over Win32: monitors from EnumDisplayMonitors and capture
// of a monitor's rectangle with GDI (BitBlt with CAPTUREBLT, so layered windows are in the
// picture), the pointer's cursor drawn in with DrawIconEx. The process is made per-monitor DPI
// aware first, so that rectangles are in real pixels. Input goes in with SendInput
// (input_events.h says what each command becomes). The clipboard's texts are UTF-16 there and
// UTF-8 here.
//
// Thread-safety: the screen and the input belong to the agent's main loop; the clipboard runs
// a thread of its own (platform.h).
#pragma once

#include <memory>

#include "internal/agent/encoder.h"
#include "internal/agent/platform.h"

namespace kr::agent::windows {

// Attaches the process to the interactive window station ("WinSta0"), whose desktops are the
// ones a person sees.
[[nodiscard]] base::Status AttachWindowStation();

// The desktop that receives input now, with the calling thread attached to it: its screen and
// input, and the following of the input desktop as it changes (the lock screen, elevation
// prompts) and the workstation's lock (LockWorkStation).
[[nodiscard]] base::Result<Desktop> AttachDesktop();

// Starts COM (multithreaded) and Media Foundation for the process, once, before any encoder.
[[nodiscard]] base::Status StartMediaFoundation();

// The system's H.264 encoder (the Media Foundation transform), set as encoder.h says; an error
// ("CoCreateInstance(H264 encoder): HRESULT 0x...") where the system has none.
[[nodiscard]] base::Result<std::unique_ptr<Encoder>> NewMediaFoundationEncoder(int w, int h,
                                                                               int fps, int kbps);

// The screen of the desktop this thread is attached to.
std::unique_ptr<Screen> NewScreen();

// Input injection into the desktop this thread is attached to.
std::unique_ptr<Input> NewInput();

// Starts watching the clipboard of the user's desktop ("Default") from a thread and a window of
// its own: a text that appears there from elsewhere is reported within about half a second.
[[nodiscard]] base::Result<std::unique_ptr<Clipboard>> StartClipboard();

}  // namespace kr::agent::windows
