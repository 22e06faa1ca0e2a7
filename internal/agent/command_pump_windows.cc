#include <windows.h>

#include "internal/agent/command_pump.h"
#include "internal/base/win32.h"

namespace kr::agent {

// The reader task decodes the input itself. A read from an anonymous pipe cannot wait on anything
// else, so the destructor cuts it short with CancelSynchronousIo, as often as it takes: the task
// may be between two reads when asked, or about to start one.
struct CommandPump::State {
  State(int in_fd, base::Chan<agentproto::Command>& out) : in_fd(in_fd), out(out) {
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
  }

  const int in_fd;
  base::Chan<agentproto::Command>& out;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  base::Handle thread;
};

CommandPump::CommandPump(int in_fd, base::Chan<agentproto::Command>& out)
    : state_(std::make_unique<State>(in_fd, out)) {
  auto run = [](void* s) -> DWORD {
    auto* state = static_cast<State*>(s);
    ReadCommands(state->in_fd, state->out, state->ctx);
    return 0;
  };
  state_->thread = base::Handle(::CreateThread(nullptr, 0, run, state_.get(), 0, nullptr));
  // Without its reader the agent cannot hear the host: behave as if the input ended.
  if (!state_->thread.valid()) out.TrySend(agentproto::Command{.t = "quit"});
}

CommandPump::~CommandPump() {
  State& s = *state_;
  s.cancel();
  if (!s.thread.valid()) return;
  while (::WaitForSingleObject(s.thread.get(), 0) == WAIT_TIMEOUT) {
    ::CancelSynchronousIo(s.thread.get());
    ::WaitForSingleObject(s.thread.get(), 10);
  }
}

}  // namespace kr::agent
