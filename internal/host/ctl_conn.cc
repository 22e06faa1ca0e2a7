/*
 * Moves lines of text over non-blocking Unix-domain stream sockets and makes the listening and
 * connecting ends. Reads, writes and accepts try the system call first and call WaitFd when it
 * reports EAGAIN, then try again. WaitFd is where a Context can interrupt a wait. Bytes received
 * beyond a line stay in the connection's buffer for the next ReadLine.
 */
#include "internal/host/ctl_conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/base/notification.h"

namespace kr::host {
namespace {

base::Result<sockaddr_un> UnixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The limit leaves room for a final zero byte, which the zeroed struct supplies: on Linux
  // sun_path has 108 bytes, so the longest path is 107.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return base::Status::Error("host: control socket path too long: " + path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// A signal restarts the wait with the full timeout. That does no harm for the two values used
// here, 0 and -1.
int Poll(pollfd* fds, nfds_t n, int timeout) {
  int r;
  while ((r = ::poll(fds, n, timeout)) < 0 && errno == EINTR) {
  }
  return r;
}

}  // namespace

base::Status WaitFd(const base::Context& ctx, int fd, short events) {
  if (ctx.Done()) return ctx.Err();
  pollfd now{fd, events, 0};
  // This quick look spares the eventfd and the thread when the descriptor is ready already.
  if (Poll(&now, 1, 0) != 0) return base::Status::OK();
  // poll cannot watch a Context: a watcher turns its end into a readable eventfd.
  const base::Fd woken(::eventfd(0, EFD_CLOEXEC));
  if (!woken.valid()) return base::Status::FromErrno("eventfd", "", errno);
  base::Notification stop;
  std::jthread watcher([&] {
    // False means that ctx ended before stop was notified; just then is the eventfd written, which
    // wakes the poll below.
    if (!stop.WaitForNotification(ctx)) {
      const uint64_t one = 1;
      (void)!::write(woken.get(), &one, sizeof one);
    }
  });
  pollfd fds[2] = {{fd, events, 0}, {woken.get(), POLLIN, 0}};
  const int r = Poll(fds, 2, -1);
  // Saved at once, because Notify and join may overwrite errno.
  const int err = errno;
  // Without this the watcher would sleep until ctx ends, and join with it.
  stop.Notify();
  watcher.join();
  if (r < 0) return base::Status::FromErrno("poll", "", err);
  // The end of ctx wins even if the descriptor became ready at the same time.
  if (ctx.Done()) return ctx.Err();
  return base::Status::OK();
}

base::Result<std::unique_ptr<CtlConn>> CtlConn::Dial(const base::Context& ctx,
                                                     const std::string& path) {
  if (ctx.Done()) return ctx.Err();
  auto addr = UnixAddress(path);
  if (!addr.ok()) return addr.status();
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::Status::FromErrno("socket", path, errno);
  // A Unix-domain connect completes or fails at once; it never stays in progress.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return base::Status::FromErrno("connect", path, errno);
  }
  return std::make_unique<CtlConn>(std::move(fd));
}

base::Status CtlConn::WriteLine(const base::Context& ctx, std::string_view line) {
  // Line and line feed share one buffer, so they go out together when the socket has room. The
  // line must hold no line feed of its own, or the peer reads two lines.
  std::string data(line);
  data += '\n';
  std::string_view rest = data;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that would end
    // the process. A short send is normal; the loop goes on with the rest.
    const ssize_t n = ::send(fd_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n > 0) {
      rest.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return base::Status::FromErrno("write", "control socket", errno);
    if (base::Status err = WaitFd(ctx, fd_.get(), POLLOUT); !err.ok()) return err;
  }
  return base::Status::OK();
}

base::Result<std::string> CtlConn::ReadLine(const base::Context& ctx) {
  for (;;) {
    // Looks in the buffer before receiving: after "a\nb\n" arrives in one piece, the first call
    // returns "a" and the second "b" without touching the socket.
    if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    // Checked before each receive, so the buffer never exceeds 65536 + 4096 = 69632 bytes.
    if (buf_.size() > kMaxCtlLine) return base::Status::Error("host: control socket line too long");
    char chunk[4096];
    const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n > 0) {
      buf_.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return base::Status::Closed("host: control socket connection closed");
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return base::Status::FromErrno("read", "control socket", errno);
    if (base::Status err = WaitFd(ctx, fd_.get(), POLLIN); !err.ok()) return err;
  }
}

// Shuts down rather than closes, so the descriptor number stays valid for a thread still waiting
// on it.
void CtlConn::Shutdown() { ::shutdown(fd_.get(), SHUT_RDWR); }

base::Result<uid_t> CtlConn::PeerUID() const {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return base::Status::FromErrno("peer credentials", "control socket", errno);
  }
  return cred.uid;
}

// Fails if a file already exists at path, so the caller must remove a stale one. Closing the
// descriptor leaves the file behind.
base::Result<base::Fd> ListenUnix(const std::string& path) {
  auto addr = UnixAddress(path);
  if (!addr.ok()) return addr.status();
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::Status::FromErrno("socket", path, errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return base::Status::FromErrno("listen", path, errno);
  }
  return fd;
}

base::Result<std::unique_ptr<CtlConn>> AcceptUnix(const base::Context& ctx, int listener) {
  for (;;) {
    // Linux does not pass the listener's non-blocking flag on to accepted sockets, so it is asked
    // for here; CtlConn relies on it.
    base::Fd fd(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd.valid()) return std::make_unique<CtlConn>(std::move(fd));
    // A connection that went away before it was accepted is not the listener's failure.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN) return base::Status::FromErrno("accept", "control socket", errno);
    if (base::Status err = WaitFd(ctx, listener, POLLIN); !err.ok()) return err;
  }
}

}  // namespace kr::host
