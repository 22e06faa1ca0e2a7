#include "internal/base/fd.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>

namespace kr::base {

// Descriptors here are the C runtime's, over Win32 handles: what _read and _write take.
bool Fd::Close() {
  if (fd_ < 0) return true;
  return ::_close(std::exchange(fd_, -1)) == 0;
}

Result<PipeFds> OpenPipe(std::string_view name) {
  int p[2];
  // Binary, so that no byte is translated; not inherited, as ours are closed on exec elsewhere.
  if (::_pipe(p, 65536, _O_BINARY | _O_NOINHERIT) != 0) {
    return Status::FromErrno("pipe", name, errno);
  }
  return PipeFds{Fd(p[0]), Fd(p[1])};
}

}  // namespace kr::base
