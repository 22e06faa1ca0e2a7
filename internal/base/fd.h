// Fd: the owner of one file descriptor (file, socket, pipe end, eventfd, pidfd), which it closes
// when it goes. Moving hands the descriptor over; get() lends it to a system call. On Windows
// the descriptors are the C runtime's (_open, _pipe, _read), over Win32 handles.
//
// Thread-safety: as for an int. The owner makes sure no other task still uses the descriptor
// when it closes it.
#pragma once

#include <string_view>
#include <utility>

#include "internal/base/status.h"

namespace kr::base {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      (void)Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { (void)Close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor to another owner (fdopendir's DIR) and leaves this one empty.
  [[nodiscard]] int Release() { return std::exchange(fd_, -1); }
  // Closes now and leaves the owner empty. False when the close failed (errno says why): for a
  // file that was written, its data may be lost.
  bool Close();

 private:
  int fd_ = -1;
};

// The two ends of a pipe.
struct PipeFds {
  Fd read, write;
};

// A new pipe whose ends are closed on exec. Fails with "pipe <name>: <reason>".
[[nodiscard]] Result<PipeFds> OpenPipe(std::string_view name);

}  // namespace kr::base
