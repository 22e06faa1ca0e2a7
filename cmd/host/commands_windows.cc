// The Windows command table. The Windows build is young: it offers what builds without the
// libraries Debian has only for Linux (libsodium, OpenSSL, GStreamer); `id` and `agent` join as
// those parts are ported.
#include "cmd/host/command_table.h"

namespace kr::cmd {

const std::map<std::string, Command>& Commands() {
  static const std::map<std::string, Command> commands = {
      {"version", CmdVersion},
  };
  return commands;
}

}  // namespace kr::cmd
