/*
 * Receives signals as data on a descriptor, so cancel runs on an ordinary thread, not in a signal
 * handler. Start's thread polls that descriptor beside an eventfd. The destructor writes the
 * eventfd, joins the thread, then restores the mask.
 */
#include "cmd/host/signal_watcher.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace kr::cmd {

SignalWatcher::SignalWatcher() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old_);
  sfd_ = base::Fd(signalfd(-1, &set, SFD_CLOEXEC));
  stop_ = base::Fd(eventfd(0, EFD_CLOEXEC));
}

SignalWatcher::~SignalWatcher() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

void SignalWatcher::Start(base::CancelFunc cancel) {
  thread_ = std::thread([this, cancel] {
    for (int received = 0;;) {
      pollfd fds[2] = {{sfd_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The eventfd is never read, so it stays ready: when both are ready, the pending signal is
      // handled first and a later poll stops.
      if (!(fds[0].revents & POLLIN)) return;  // stopped
      // Taken off the queue, or it would strike once the mask is restored.
      signalfd_siginfo info;
      if (::read(sfd_.get(), &info, sizeof info) != sizeof info) continue;
      if (++received == 1) {
        cancel();
        continue;
      }
      // Skips destructors and atexit handlers, so a stalled orderly stop cannot delay it; SIGINT
      // is 2, giving 130.
      std::_Exit(128 + static_cast<int>(info.ssi_signo));
    }
  });
}

}  // namespace kr::cmd
