/*
 * Reads, writes and replaces files through POSIX calls, turning failures into a Status that names
 * the step and the path. The writers go through WriteWithFlags and differ in open flags, mode and
 * sync; the two whole-file readers share ReadAll and differ in what they accept. ReplaceFile and
 * WriteNewFile first complete and flush a temporary file beside the target and only then give it
 * the final name, and that order must stay. Descriptors are held by Fd, so early returns close
 * them.
 */
#include "internal/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/fd.h"

namespace kr::base {
namespace {

// Writes all of data; returns 0 or an errno value.
int WriteAll(int fd, std::string_view data) {
  // write may take only part of the data, so the loop drops what was taken and goes on; an
  // interrupted call is repeated.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Status WriteWithFlags(const std::string& path, std::string_view data, int flags, mode_t mode,
                      bool sync) {
  Fd fd(::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, mode));
  if (!fd.valid()) return Status::FromErrno("open", path, errno);
  int err = WriteAll(fd.get(), data);
  if (err == 0 && sync && ::fsync(fd.get()) != 0) err = errno;
  // Close is checked because some file systems report a failed write only then; an earlier error
  // takes precedence.
  if (!fd.Close() && err == 0) err = errno;
  return err == 0 ? Status::OK() : Status::FromErrno("write", path, err);
}

// Reads fd to its end, failing once more than `limit` bytes came.
Result<std::string> ReadAll(int fd, const std::string& path, size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::FromErrno("read", path, errno);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so a file that grows while being read is still stopped, at most
    // one buffer past the limit.
    if (out.size() > limit) {
      return Status::Error("read " + path + ": larger than " + std::to_string(limit) + " bytes");
    }
  }
  return out;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Status::FromErrno("open", path, errno);
  // No string can exceed this limit, so in effect there is none.
  return ReadAll(fd.get(), path, std::string().max_size());
}

Result<std::string> ReadStoredFile(const std::string& path, size_t limit) {
  // Not following a link and not waiting on a FIFO's writer: what is found is only looked at.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid() && errno == ELOOP) return Status::Error("open " + path + ": is a symbolic link");
  if (!fd.valid()) return Status::FromErrno("open", path, errno);
  struct stat st;
  // Asked of the open descriptor, not the path, so the checks and the read concern the same file
  // even if the name changes hands.
  if (::fstat(fd.get(), &st) != 0) return Status::FromErrno("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return Status::FromErrno("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return Status::Error("read " + path + ": not a regular file");
  return ReadAll(fd.get(), path, limit);
}

Status MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Status::OK();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::OK();
    return Status::FromErrno("mkdir", dir, ENOTDIR);
  }
  // The recursion ends at a directory that exists or at a name that is its own parent: "a/b" leads
  // to "a", then to ".", and "/" gives "/".
  const std::string parent = DirName(dir);
  if (parent != dir) {
    if (Status s = MkdirAll(parent, mode); !s.ok()) return s;
  }
  // EEXIST is accepted: another process may have made it since the stat, and for "/a/b/" the
  // parent step has already made "/a/b".
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return Status::FromErrno("mkdir", dir, errno);
  }
  return Status::OK();
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode, bool sync) {
  return WriteWithFlags(path, data, O_CREAT | O_TRUNC, mode, sync);
}

Status ReplaceFile(const std::string& path, std::string_view data) {
  const std::string dir = DirName(path);
  if (Status s = MkdirAll(dir); !s.ok()) return s;
  const std::string tmp = path + ".tmp";
  if (Status s = WriteWithFlags(tmp, data, O_CREAT | O_TRUNC, 0600, true); !s.ok()) return s;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Status::FromErrno("rename", tmp, errno);
  // Make the rename itself durable.
  const Fd dfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.valid()) ::fsync(dfd.get());
  return Status::OK();
}

Result<bool> WriteNewFile(const std::string& path, std::string_view data, mode_t mode) {
  // The process id keeps two processes from writing to the same temporary file. The directory must
  // exist already, as it is not created here.
  const std::string tmp = path + ".tmp" + std::to_string(::getpid());
  if (Status s = WriteWithFlags(tmp, data, O_CREAT | O_TRUNC, mode, true); !s.ok()) return s;
  // A link, unlike a rename, fails when the name is taken.
  const int linked = ::link(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
  ::unlink(tmp.c_str());
  if (linked == EEXIST) return false;
  if (linked != 0) return Status::FromErrno("link", path, linked);
  return true;
}

Status AppendFile(const std::string& path, std::string_view data) {
  return WriteWithFlags(path, data, O_CREAT | O_APPEND, 0600, false);
}

Result<int64_t> FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Status::FromErrno("stat", path, errno);
  return static_cast<int64_t>(st.st_size);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  return out + std::string(name);
}

std::string DirName(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  // Keeps the root: for "/c" the substring below would be empty.
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace kr::base
