// Feeds the agent's command queue from its input, one JSON command a line (agentproto's
// CommandReader): a task of its own decodes the lines and waits while the queue is full. The end
// of the input, or a failure to read it, becomes a "quit" command.
//
// The agent may leave on "quit" while its input stays open: the destructor stops the reading at
// once and joins. Each platform has its own way to cut a read short (command_pump_posix.cc,
// command_pump_windows.cc).
#pragma once

#include <memory>

#include "internal/agentproto/agentproto.h"
#include "internal/base/chan.h"
#include "internal/base/context.h"

namespace kr::agent {

class CommandPump {
 public:
  CommandPump(int in_fd, base::Chan<agentproto::Command>& out);
  ~CommandPump();
  CommandPump(const CommandPump&) = delete;
  CommandPump& operator=(const CommandPump&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// What the reader task does on every platform: reads commands from fd into out until the input
// ends or fails, which becomes "quit", or until ctx ends (command_pump.cc).
void ReadCommands(int fd, base::Chan<agentproto::Command>& out, const base::Context& ctx);

}  // namespace kr::agent
