/*
 * Puts a file in place by writing a sibling and renaming it, with retries around that step. The
 * sibling is in the target's own directory, so the rename stays within one file system and swaps
 * the name in a single step. Until that rename, a failed copy leaves the existing target as it
 * was.
 */
#include "cmd/host/replace_binary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/base/context.h"
#include "internal/base/fd.h"
#include "internal/base/files.h"

namespace kr::cmd {

bool SamePath(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  // A path that cannot be examined counts as different, even when both texts are equal.
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

base::Status CopyFile(const std::string& source, const std::string& target) {
  if (auto err = base::MkdirAll(base::DirName(target), 0755); !err.ok()) return err;
  base::Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return base::Status::FromErrno("open", source, errno);
  const std::string fresh = target + ".new";
  // O_TRUNC discards what an interrupted earlier copy left under this name.
  base::Fd out(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  if (!out.valid()) return base::Status::FromErrno("open", fresh, errno);
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Status::FromErrno("read", source, errno);
    if (n == 0) break;
    // write may take fewer bytes than asked; done advances by what it took, so the rest follows in
    // the next round.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::Status::FromErrno("write", fresh, errno);
      done += w;
    }
  }
  // Some file systems report a failed write only at close, so this must succeed before the rename
  // publishes the file.
  if (!out.Close()) return base::Status::FromErrno("close", fresh, errno);
  if (::rename(fresh.c_str(), target.c_str()) != 0) {
    return base::Status::FromErrno("rename", fresh, errno);
  }
  return base::Status::OK();
}

base::Status ReplaceBinary(const std::string& source, const std::string& target,
                           base::Clock& clock) {
  const std::string old = target + ".old";
  (void)::remove(old.c_str());
  base::Status err;
  for (int i = 0; i < kReplaceTries; i++) {
    // No pause before the first try: 20 tries have 19 pauses of 500 ms, or 9.5 seconds before the
    // fallback.
    if (i > 0) (void)base::SleepFor(base::Context::Background(), clock, kReplaceDelay);
    err = CopyFile(source, target);
    if (err.ok()) return err;
  }
  // If the target cannot be moved either, the caller gets the last copy's error, which tells more
  // than the rename's.
  if (::rename(target.c_str(), old.c_str()) != 0) return err;
  return CopyFile(source, target);
}

}  // namespace kr::cmd
