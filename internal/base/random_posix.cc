#include "internal/base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <string>

namespace kr::base {

Status RandomBytes(std::span<uint8_t> out) {
  // getrandom gives at most 32 MiB a call and may be interrupted by a signal.
  while (!out.empty()) {
    const ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::Error("random: getrandom: errno " + std::to_string(errno));
    }
    out = out.subspan(static_cast<size_t>(n));
  }
  return Status::OK();
}

}  // namespace kr::base
