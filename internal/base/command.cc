/*
 * Waits for a child process or ends it, relying on its reaper thread to collect output and status.
 */
#include "internal/base/command.h"

namespace kr::base {

Child::~Child() {
  Kill();
  if (reaper_.joinable()) reaper_.join();
}

Result<CommandResult> Child::Wait(const Context& ctx) {
  if (!exited_.WaitForNotification(ctx)) {
    Kill();
    return ctx.Err();
  }
  // The reaper fills output_ and status_ before it notifies; joining here leaves the destructor no
  // thread to join.
  reaper_.join();
  reaper_ = std::thread();
  return CommandResult{.exit_status = status_, .output = output_};
}

Result<CommandResult> RunCommand(const Context& ctx, const std::vector<std::string>& argv,
                                 const std::map<std::string, std::string>& env) {
  auto child = Child::Start(argv, env);
  if (!child.ok()) return child.status();
  return (*child)->Wait(ctx);
}

}  // namespace kr::base
