// The Linux command table: the host, its agent and the administration commands.
#include <ostream>

#include "cmd/host/admin.h"
#include "cmd/host/command_table.h"
#include "cmd/host/install.h"
#include "cmd/host/paths.h"
#include "cmd/host/probe.h"
#include "cmd/host/run.h"
#include "cmd/host/service.h"
#include "cmd/host/settings.h"
#include "internal/agent/agent.h"
#include "internal/desktop/open.h"
#include "internal/identity/identity.h"

namespace kr::cmd {
namespace {

int Fail(Io io, const base::Status& err) {
  io.err << "error: " << err.text() << "\n";
  return 1;
}

int CmdID(const std::vector<std::string>&, Io io) {
  auto id = identity::LoadOrCreate(KeyPath());
  if (!id.ok()) return Fail(io, id.status());
  io.out << identity::FormatID(id->DeviceID()) << "\n";
  return 0;
}

}  // namespace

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
