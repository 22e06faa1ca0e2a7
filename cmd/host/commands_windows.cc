// The Windows command table. The Windows build is young: it offers what builds without the
// libraries Debian has only for Linux (libsodium, OpenSSL, GStreamer); `id` joins as those parts
// are ported.
#include "cmd/host/command_table.h"
#include "internal/agent/agent.h"

namespace kr::cmd {

const std::map<std::string, Command>& Commands() {
  static const std::map<std::string, Command> commands = {
      {"agent", [](const std::vector<std::string>& args, Io) { return agent::Main(args); }},
      {"version", CmdVersion},
  };
  return commands;
}

}  // namespace kr::cmd
