/*
 * Looks up the first argument in the platform's command table and runs the handler found there
 * with the remaining arguments; its return value becomes the exit status. The two handlers defined
 * here print the version and the device ID.
 */
#include "cmd/host/commands.h"

#include <ostream>

#include "cmd/host/command_table.h"
#include "cmd/host/paths.h"
#include "internal/identity/identity.h"

namespace kr::cmd {

int CmdVersion(const std::vector<std::string>&, Io io) {
  io.out << kVersion << "\n";
  return 0;
}

int CmdID(const std::vector<std::string>&, Io io) {
  auto id = identity::LoadOrCreate(KeyPath());
  if (!id.ok()) {
    io.err << "error: " << id.status().text() << "\n";
    return 1;
  }
  io.out << identity::FormatID(id->DeviceID()) << "\n";
  return 0;
}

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
  // args holds at least the name here, so begin() + 1 is valid.
  return it->second(std::vector<std::string>(args.begin() + 1, args.end()), io);
}

}  // namespace kr::cmd
