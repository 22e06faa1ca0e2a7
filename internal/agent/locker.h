// Locks the user's session for the agent's "lock" command. The lock programs (loginctl, a
// screensaver) may take their time, up to kLockTimeout each, so they run on a task beside the
// agent's main loop, which goes on with video and input meanwhile. The programs are tried in order
// until one succeeds; when none does, the last failure is logged as the warning "lock".
//
// Thread-safety: a Locker belongs to the main loop (Lock and the destructor); its task only runs
// the programs and logs. The destructor stops a lock under way, killing its program, and joins.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/task_group.h"

namespace kr::agent {

inline constexpr auto kLockTimeout = std::chrono::seconds(10);

class Locker {
 public:
  Locker(std::vector<std::vector<std::string>> commands, base::Logger log);
  ~Locker();
  Locker(const Locker&) = delete;
  Locker& operator=(const Locker&) = delete;

  // Starts locking. Asked again while a lock is under way, it adds nothing to that lock.
  void Lock();

 private:
  void Run() const;

  const std::vector<std::vector<std::string>> commands_;
  const base::Logger log_;
  base::Context ctx_ = base::Context::Background();  // ends with the Locker
  base::CancelFunc cancel_;
  base::TaskGroup task_;  // last: its task ends before the rest goes
};

}  // namespace kr::agent
