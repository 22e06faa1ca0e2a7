#include "cmd/host/commands.h"

#include <functional>
#include <map>
#include <ostream>

#include "cmd/host/admin.h"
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

using Command = std::function<int(const std::vector<std::string>&, Io)>;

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

int CmdVersion(const std::vector<std::string>&, Io io) {
  io.out << kVersion << "\n";
  return 0;
}

// Commands this platform offers. `setup` is not here, so it prints the usage.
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

}  // namespace

int Main(const std::vector<std::string>& args, Io io) {
  if (args.empty()) {
    io.err << kUsage << "\n";
    return 2;
  }
  auto it = Commands().find(args[0]);
  if (it == Commands().end()) {
    io.err << kUsage << "\n";
    return 2;
  }
  return it->second(std::vector<std::string>(args.begin() + 1, args.end()), io);
}

}  // namespace kr::cmd
