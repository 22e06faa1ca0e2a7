// CtlConn: one connection on a Unix-domain stream socket, framed as lines of text (the control
// socket's framing: one JSON value per line). Also the listening side (ListenUnix, AcceptUnix)
// and the peer's user ID.
//
// Descriptors are non-blocking; every call that would block waits with poll on the descriptor
// and on the Context given, and gives up with the context's error when it ends first.
//
// Thread-safety: one reader and one writer may use a connection at the same time; Shutdown may
// be called from any thread and wakes both.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/fd.h"
#include "internal/base/status.h"

namespace kr::host {

// Longest line a connection accepts, line feed excluded.
inline constexpr size_t kMaxCtlLine = 1 << 16;

class CtlConn {
 public:
  // Takes ownership of a connected, non-blocking stream socket.
  explicit CtlConn(base::Fd fd) : fd_(std::move(fd)) {}

  // Connects to the socket at path. Fails with the system's error ("connect PATH: connection
  // refused", kNotExist when there is no such file) or ctx's.
  [[nodiscard]] static base::Result<std::unique_ptr<CtlConn>> Dial(const base::Context& ctx,
                                                                   const std::string& path);

  // Writes line and a line feed.
  base::Status WriteLine(const base::Context& ctx, std::string_view line);
  // Reads up to the next line feed and returns the line without it. Fails with kClosed when the
  // stream ends first, and with an error for a line longer than kMaxCtlLine.
  base::Result<std::string> ReadLine(const base::Context& ctx);
  // Ends both directions: the peer sees the end, and a reader here wakes with kClosed.
  void Shutdown();

  // The user ID of the process at the other end, as the kernel recorded it at connect time.
  base::Result<uid_t> PeerUID() const;

 private:
  const base::Fd fd_;
  std::string buf_;  // bytes read past the last line returned
};

// Waits until fd is ready for `events` (POLLIN, POLLOUT) or has failed; fails with ctx's error
// when ctx ends first.
base::Status WaitFd(const base::Context& ctx, int fd, short events);

// A listening, non-blocking Unix stream socket on path.
base::Result<base::Fd> ListenUnix(const std::string& path);
// Waits for and accepts one connection on a listening socket.
base::Result<std::unique_ptr<CtlConn>> AcceptUnix(const base::Context& ctx, int listener);

}  // namespace kr::host
