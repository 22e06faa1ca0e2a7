#include "cmd/host/logfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "internal/base/fd.h"
#include "internal/base/files.h"

namespace kr::cmd {

base::Logger OpenLog(const std::string& path) {
  (void)base::MkdirAll(base::DirName(path));
  if (auto size = base::FileSize(path); size.ok() && *size > kLogRotateSize) {
    std::rename(path.c_str(), (path + ".1").c_str());
  }
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::Logger();
  return base::Logger(std::make_shared<base::FdSink>(std::move(fd)));
}

void SendStderrTo(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd.valid()) ::dup2(fd.get(), STDERR_FILENO);
}

}  // namespace kr::cmd
