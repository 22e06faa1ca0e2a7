// probe: checks that this PC's desktop can be captured. It opens the desktop engine as a
// session would, prints the screen size, the video size a session would use and the monitors,
// and saves one picture of the captured monitor as a PNG through a gst-launch-1.0 pipeline.
//
// Single-threaded, like the other administrative commands.
#pragma once

#include <string>
#include <vector>

#include "cmd/host/commands.h"
#include "internal/desktop/engine.h"

namespace kr::cmd {

// Options -engine, -o (the PNG, "kestavine-probe.png" by default) and -monitor; `open` opens
// the engine (desktop::Open for the real command). Returns the exit status.
int CmdProbe(const std::vector<std::string>& args, Io io, const desktop::OpenFunc& open);

}  // namespace kr::cmd
