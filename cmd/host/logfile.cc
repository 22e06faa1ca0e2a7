#include "cmd/host/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/base/files.h"

namespace kr::cmd {

std::shared_ptr<LogFile> LogFile::Open(const std::string& path, bool follow_stderr,
                                       int64_t limit) {
  (void)base::MkdirAll(base::DirName(path));
  std::shared_ptr<LogFile> log(new LogFile(path, follow_stderr, limit));
  std::lock_guard lock(log->mu_);
  if (!log->RotateAndOpen()) return nullptr;
  return log;
}

bool LogFile::RotateAndOpen() {
  if (auto size = base::FileSize(path_); size.ok() && *size > limit_) {
    std::rename(path_.c_str(), (path_ + ".1").c_str());
  }
  base::Fd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return false;
  if (follow_stderr_) ::dup2(fd.get(), STDERR_FILENO);
  fd_ = std::move(fd);
  return true;
}

void LogFile::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  while (!line.empty()) {
    ssize_t n = ::write(fd_.get(), line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
  // Standard error writes to the same file without this lock, so its size is asked for.
  struct stat st;
  if (::fstat(fd_.get(), &st) == 0 && st.st_size > limit_) {
    // When no new file can be opened, writing goes on into the renamed one and the next line
    // tries again.
    (void)RotateAndOpen();
  }
}

base::Logger OpenLog(const std::string& path, bool follow_stderr) {
  std::shared_ptr<LogFile> file = LogFile::Open(path, follow_stderr);
  if (!file) return base::Logger();
  return base::Logger(file);
}

}  // namespace kr::cmd
