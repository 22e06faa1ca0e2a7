// RunTool: runs a system program (systemctl, loginctl, gsettings), found in PATH, that reports
// failure by its exit status, and waits for it. A failure reads
// "<the command line>: exit status N: <its output, trimmed>".
//
// Thread-safety: may be called from any thread.
#pragma once

#include <string>
#include <vector>

#include "internal/base/status.h"

namespace kr::cmd {

base::Status RunTool(const std::vector<std::string>& argv);

}  // namespace kr::cmd
