// The Win32 input events (INPUT records, one per SendInput call) that one input command becomes,
// apart from their sending so that tests can read them exactly.
//
// Keys go by physical position: scan codes (set 1) from the key table, E0-prefixed keys flagged
// extended, Pause as its virtual key; the keyboard layout of the PC decides the character.
// Pointer positions are absolute over the whole virtual screen (0 to 65535 across it), wheel
// steps are notches of 120.
#pragma once

#include <windows.h>

#include <vector>

#include "internal/agent/platform.h"

namespace kr::agent::windows {

// The rectangle that spans all monitors (SM_XVIRTUALSCREEN and its three neighbours).
struct VirtualScreen {
  int x = 0, y = 0, w = 0, h = 0;
};

// The events of c ("mm", "mb", "wh", "key"; none for anything else or an unknown key or button),
// pointer positions being fractions of the monitor `cur`.
std::vector<INPUT> InputEvents(const Monitor& cur, const agentproto::Command& c,
                               const VirtualScreen& vs);

}  // namespace kr::agent::windows
