// The Linux command table: the host, its agent and the administration commands.
#include "cmd/host/admin.h"
#include "cmd/host/command_table.h"
#include "cmd/host/install.h"
#include "cmd/host/probe.h"
#include "cmd/host/run.h"
#include "cmd/host/service.h"
#include "cmd/host/settings.h"
#include "internal/agent/agent.h"
#include "internal/desktop/open.h"

namespace kr::cmd {

// `setup` is not here, so it prints the usage.
const std::map<std::string, Command>& Commands() {
  static const std::map<std::string, Command> commands = {
      {"run", CmdRun},
      {"service", CmdService},
      {"install", CmdInstall},
      {"uninstall", CmdUninstall},
      {"agent", [](const std::vector<std::string>& args, Io) { return agent::Main(args); }},
      {"id", CmdID},
      {"version", CmdVersion},
      {"pair", CmdPair},
      {"password", CmdPassword},
      {"list", CmdList},
      {"revoke", CmdRevoke},
      {"name", CmdName},
      {"status", CmdStatus},
      {"disconnect", CmdDisconnect},
      {"rights", CmdRights},
      {"idle", CmdIdle},
      {"journal", CmdJournal},
      {"settings", CmdSettings},
      {"probe", [](const std::vector<std::string>& args,
                   Io io) { return CmdProbe(args, io, desktop::Open); }},
  };
  return commands;
}

}  // namespace kr::cmd
