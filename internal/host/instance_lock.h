// InstanceLock: one running host per configuration directory. The host holds an advisory lock
// on "host.lock" in that directory for as long as it runs; an administrative command that writes
// "host.json" itself (no host answered on the control socket) holds the same lock while it
// writes, so it can never write behind a running host's back — whatever XDG_RUNTIME_DIR either
// of them sees. The kernel drops the lock when its holder dies.
//
// Thread-safety: an InstanceLock is owned by one object; Acquire may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "internal/base/fd.h"
#include "internal/base/status.h"

namespace kr::host {

inline constexpr const char* kAlreadyRunning =
    "host: another kestavine-remote-host is already running";

class InstanceLock {
 public:
  // Takes the lock on path (the file is made, mode 0600, when missing) without waiting. Fails
  // with kAlreadyRunning when another holds it, or with the system's error.
  [[nodiscard]] static base::Result<std::unique_ptr<InstanceLock>> Acquire(const std::string& path);

 private:
  explicit InstanceLock(base::Fd fd) : fd_(std::move(fd)) {}
  const base::Fd fd_;  // the lock goes with it
};

}  // namespace kr::host
