#include "internal/base/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kr::base {

bool Fd::Close() {
  if (fd_ < 0) return true;
  // Not retried on EINTR: Linux has released the descriptor by then, and it may be reused.
  return ::close(std::exchange(fd_, -1)) == 0;
}

Result<PipeFds> OpenPipe(std::string_view name) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Status::FromErrno("pipe", name, errno);
  return PipeFds{Fd(p[0]), Fd(p[1])};
}

}  // namespace kr::base
