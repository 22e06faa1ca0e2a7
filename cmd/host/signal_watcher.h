// SignalWatcher: how a foreground host stops. The first Ctrl+C (SIGINT) or SIGTERM cancels the
// host's context, which stops it in order; a second one ends the process at once (exit status
// 128 + the signal), for an owner who will not wait.
//
// The two signals are blocked from construction to destruction and read from a descriptor by a
// thread of the watcher's, so it must be made before any other thread of the process starts
// (threads inherit the mask). Children start with no signal blocked (base::Spawn).
#pragma once

#include <signal.h>

#include <thread>

#include "internal/base/context.h"
#include "internal/base/fd.h"

namespace kr::cmd {

class SignalWatcher {
 public:
  SignalWatcher();
  // Stops watching and restores the signal mask.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Starts watching: the first signal calls cancel.
  void Start(base::CancelFunc cancel);

 private:
  sigset_t old_;
  base::Fd sfd_, stop_;
  std::thread thread_;
};

}  // namespace kr::cmd
