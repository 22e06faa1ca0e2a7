// The administrative commands: pair masters, set the pairing password, list, revoke and limit
// masters, name the PC, set the idle time-out, end the running session, read the journal and
// check the service.
//
// Changes go to the running host over the control socket, so the host (the only writer of
// "host.json" while it runs) applies them at once; when no host runs, they are written to the
// store file directly. Reading commands read the store and journal files in both cases. `pair`,
// `status` and `disconnect` need the running host.
//
// Each command takes the arguments after its name and returns the exit status (0; 1 after
// "error: <text>"; 2 after the usage). Commands are single-threaded.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cmd/host/commands.h"
#include "internal/host/ctl.h"
#include "internal/host/store.h"

namespace kr::cmd {

int CmdPair(const std::vector<std::string>& args, Io io);
int CmdPassword(const std::vector<std::string>& args, Io io);
int CmdList(const std::vector<std::string>& args, Io io);
int CmdRevoke(const std::vector<std::string>& args, Io io);
int CmdName(const std::vector<std::string>& args, Io io);
int CmdStatus(const std::vector<std::string>& args, Io io);
int CmdDisconnect(const std::vector<std::string>& args, Io io);
int CmdRights(const std::vector<std::string>& args, Io io);
int CmdIdle(const std::vector<std::string>& args, Io io);
int CmdJournal(const std::vector<std::string>& args, Io io);

// A change applied where it belongs: sent to the running host, or, when none runs (the connect
// step failed), made by `offline` on the store file. The offline outcome carries only its
// found flag and error.
using OfflineAction = std::function<host::FoundResult(host::Store&)>;
host::CtlOutcome ViaService(const host::CtlRequest& request, const OfflineAction& offline);

}  // namespace kr::cmd
