/*
 * Tries the lock commands in turn on a background task until one exits with status 0. ctx_ is the
 * parent of each command's timeout, which ties them to the Locker's life.
 */
#include "internal/agent/locker.h"

#include "internal/base/clock.h"
#include "internal/base/command.h"

namespace kr::agent {

using base::Status;

Locker::Locker(std::vector<std::vector<std::string>> commands, base::Logger log)
    : commands_(std::move(commands)), log_(std::move(log)) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
}

// Cancelling comes before the members go, so task_ joins a Run that is already ending, not one
// waiting out its timeout.
Locker::~Locker() { cancel_(); }

void Locker::Lock() {
  if (task_.Running() > 0) return;
  task_.Go([this] { Run(); });
}

void Locker::Run() const {
  // Stays as it is when commands_ is empty, so that case is logged too.
  Status last = Status::Error("lock: no lock command");
  for (const auto& argv : commands_) {
    auto [ctx, cancel] = base::WithTimeout(ctx_, base::RealClock(), kLockTimeout);
    auto r = base::RunCommand(ctx, argv);
    cancel();
    if (ctx_.Done()) return;  // the agent is leaving: the lock no longer matters
    if (!r.ok()) {
      last = r.status();
    } else if (r->exit_status != 0) {
      last = Status::Error(argv[0] + " exited with status " + std::to_string(r->exit_status));
    } else {
      return;
    }
  }
  log_.Warn("lock", {{"err", last}});
}

}  // namespace kr::agent
