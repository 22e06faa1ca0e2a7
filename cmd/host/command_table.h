// The commands the executable offers on this platform. commands.cc dispatches to them; each
// platform's command table (commands_linux.cc, commands_windows.cc) says which there are, so the
// dispatch itself names no platform.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cmd/host/commands.h"

namespace kr::cmd {

// A command gets the arguments after its name and returns the process's exit status.
using Command = std::function<int(const std::vector<std::string>&, Io)>;

// The commands of this platform by name.
const std::map<std::string, Command>& Commands();

// Commands every platform has.
int CmdVersion(const std::vector<std::string>& args, Io io);
// Prints this PC's device ID, creating its key on first use.
int CmdID(const std::vector<std::string>& args, Io io);

}  // namespace kr::cmd
