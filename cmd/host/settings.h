// The `settings` command: serves the settings page on this PC (SettingsServer) and opens it in
// the owner's browser with xdg-open, or prints its address (-no-browser, or no browser could be
// opened). Ends with status 0 once no page has used the server for 90 seconds.
#pragma once

#include <string>
#include <vector>

#include "cmd/host/commands.h"

namespace kr::cmd {

int CmdSettings(const std::vector<std::string>& args, Io io);

}  // namespace kr::cmd
