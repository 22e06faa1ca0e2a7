// The `service` command: the host as a systemd user service (the unit that `install` writes runs
// it). It logs to "host.log" in the configuration directory, whose previous generation is kept
// as "host.log.1", the desktop agent's lines among them (component="agent"); the process's
// standard error goes there too, so any library's complaints land beside the host's lines.
//
// Its sessions show the user's active X11 session, looked up each time one opens
// (graphical_session.h): started with the PC, the service has no DISPLAY of its own.
//
// It tells systemd "READY=1" once the host runs and "STOPPING=1" when SIGTERM asks it to stop
// (through $NOTIFY_SOCKET; without one these are no-ops). Exit status: 0 after a stop request,
// even when the host did not finish within kServiceStopLimit; 1 when the host cannot be built
// ("start failed", e.g. an unreadable key or host.json); 2 when the host stops by itself ("host
// stopped", e.g. another instance holds the configuration directory). systemd restarts it after
// the last two.
//
// The arguments are those of `run` (the unit passes none: the defaults); tests name their broker.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "cmd/host/commands.h"

namespace kr::cmd {

inline constexpr auto kServiceStopLimit = std::chrono::seconds(10);

int CmdService(const std::vector<std::string>& args, Io io);

}  // namespace kr::cmd
