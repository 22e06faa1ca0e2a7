/*
 * Takes an exclusive flock without waiting and hands its descriptor to the returned object, which
 * keeps the lock for as long as it lives.
 */
#include "internal/host/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace kr::host {

base::Result<std::unique_ptr<InstanceLock>> InstanceLock::Acquire(const std::string& path) {
  // O_NOFOLLOW makes the open fail when path itself is a symbolic link.
  base::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return base::Status::FromErrno("open", path, errno);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return base::Status::Error(kAlreadyRunning);
    return base::Status::FromErrno("lock", path, errno);
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(std::move(fd)));
}

}  // namespace kr::host
