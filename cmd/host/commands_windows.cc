// The Windows command table. The Windows build is young: it offers the agent and what builds
// without the libraries that have no mingw build yet (OpenSSL, GStreamer).
#include "cmd/host/command_table.h"
#include "internal/agent/agent.h"

namespace kr::cmd {

const std::map<std::string, Command>& Commands() {
  static const std::map<std::string, Command> commands = {
      {"agent", [](const std::vector<std::string>& args, Io) { return agent::Main(args); }},
      {"id", CmdID},
      {"version", CmdVersion},
  };
  return commands;
}

}  // namespace kr::cmd
