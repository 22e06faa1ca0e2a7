#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "internal/agent/command_pump.h"
#include "internal/base/fd.h"

namespace kr::agent {

// A relay task copies the input into a private pipe, which the reader task decodes. The relay
// waits on the input together with a wake-up, so the destructor can stop it; the reader then sees
// the private pipe end.
struct CommandPump::State {
  State(int in_fd, base::Chan<agentproto::Command>& out) : in_fd(in_fd), out(out) {
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
  }

  // Waits until fd is ready for `events`; false when woken to stop, or on an error.
  bool WaitFor(int fd, short events) {
    pollfd p[2] = {{fd, events, 0}, {wake.get(), POLLIN, 0}};
    for (;;) {
      const int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || p[1].revents != 0) return false;
      return true;
    }
  }

  void Relay() {
    char buf[65536];
    while (WaitFor(in_fd, POLLIN)) {
      const ssize_t r = ::read(in_fd, buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) break;
      size_t done = 0;
      while (done < static_cast<size_t>(r)) {
        const ssize_t w = ::write(pipe_w.get(), buf + done, static_cast<size_t>(r) - done);
        if (w > 0) {
          done += static_cast<size_t>(w);
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          break;
        } else if (!WaitFor(pipe_w.get(), POLLOUT)) {
          break;
        }
      }
      if (done < static_cast<size_t>(r)) break;
    }
    pipe_w.Close();
  }

  const int in_fd;
  base::Chan<agentproto::Command>& out;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  base::Fd wake, pipe_r, pipe_w;
  std::thread relay, reader;
};

CommandPump::CommandPump(int in_fd, base::Chan<agentproto::Command>& out)
    : state_(std::make_unique<State>(in_fd, out)) {
  State& s = *state_;
  s.wake = base::Fd(::eventfd(0, EFD_CLOEXEC));
  auto pipe = base::OpenPipe("commands");
  if (!s.wake.valid() || !pipe.ok()) {
    // Without its plumbing the agent cannot hear the host: behave as if the input ended.
    out.TrySend(agentproto::Command{.t = "quit"});
    return;
  }
  s.pipe_r = std::move(pipe->read);
  s.pipe_w = std::move(pipe->write);
  ::fcntl(s.pipe_w.get(), F_SETFL, O_NONBLOCK);
  s.relay = std::thread([&s] { s.Relay(); });
  s.reader = std::thread([&s] { ReadCommands(s.pipe_r.get(), s.out, s.ctx); });
}

CommandPump::~CommandPump() {
  State& s = *state_;
  s.cancel();
  if (s.wake.valid()) {
    const uint64_t one = 1;
    (void)!::write(s.wake.get(), &one, sizeof one);
  }
  if (s.relay.joinable()) s.relay.join();
  if (s.reader.joinable()) s.reader.join();
}

}  // namespace kr::agent
