/*
 * Alternates decoding and sending, so a full queue delays the next read.
 */
#include "internal/agent/command_pump.h"

namespace kr::agent {

void ReadCommands(int fd, base::Chan<agentproto::Command>& out, const base::Context& ctx) {
  agentproto::CommandReader reader(fd);
  for (;;) {
    auto c = reader.Next();
    if (!c.ok()) {
      (void)out.Send(ctx, agentproto::Command{.t = "quit"});
      return;
    }
    if (!out.Send(ctx, std::move(*c)).ok()) return;
  }
}

}  // namespace kr::agent
