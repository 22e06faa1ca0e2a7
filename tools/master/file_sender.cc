/*
 * Sends one file to the host over the "files" channel, naming it by the SHA-256 of its contents.
 * Text messages steer the transfer: "start" offers the file, the host's "ready" gives the offset
 * to continue from, binary chunks follow, and "end" is answered by "done". The digest serves as
 * the transfer's ID, so replies about other files can be told apart. All waits end with the
 * caller's context.
 */
#include "tools/master/file_sender.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/fd.h"
#include "internal/control/file_message.h"

namespace kr::master {
namespace {

using control::FileMsg;

// One binary message; small enough for every SCTP stack.
constexpr size_t kChunk = 16 * 1024;
// More than this queued on "files" and the sender waits for the channel to drain.
constexpr uint64_t kHighWater = 1024 * 1024;

base::Result<base::Fd> Open(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::Status::FromErrno("open", path, errno);
  return fd;
}

// Reads up to buf.size() bytes; 0 at the end of the file.
base::Result<size_t> Read(int fd, const std::string& path, std::span<char> buf) {
  // A read interrupted by a signal is tried again. A short read is returned as it is, so callers
  // must count the bytes they got.
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::Status::FromErrno("read", path, errno);
  }
}

// "/tmp/a/report.pdf" gives "report.pdf"; a path without a slash is returned whole.
std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The host's next message about file `id`; others are stale answers and skipped.
base::Result<FileMsg> Next(const base::Context& ctx, Offerer& peer, const std::string& id) {
  for (;;) {
    auto text = peer.events().files.Recv(ctx);
    if (!text.ok()) return text.status();
    auto m = control::DecodeFileMsg(*text);
    // Text that does not decode is skipped too, so a malformed reply leads to more waiting and not
    // to an error.
    if (m.ok() && m->id == id) return *m;
  }
}

// An "error" gives the host's reason, as in "file not sent (not_allowed)"; a message out of turn,
// say "done" in reply to "start", gives its type.
base::Status Refused(const FileMsg& m) {
  return base::Status::Error("master: file not sent (" +
                             (m.t == "error" ? m.reason : "unexpected \"" + m.t + "\"") + ")");
}

}  // namespace

base::Result<std::string> FileID(const std::string& path) {
  auto file = Open(path);
  if (!file.ok()) return file.status();
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = Read(file->get(), path, buf);
    if (!n.ok()) return n.status();
    if (*n == 0) break;
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(buf.data()), *n);
  }
  std::string digest(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256_final(&state, reinterpret_cast<unsigned char*>(digest.data()));
  // 32 digest bytes become 64 hex digits.
  return base::HexEncode(digest);
}

base::Result<SentFile> SendFile(const base::Context& ctx, Offerer& peer, const std::string& path) {
  auto id = FileID(path);
  if (!id.ok()) return id.status();
  auto file = Open(path);
  if (!file.ok()) return file.status();
  struct stat st {};
  // Asks the open descriptor and not the path, so the size belongs to the file that is read below
  // even if the path is replaced meanwhile.
  if (::fstat(file->get(), &st) != 0) return base::Status::FromErrno("stat", path, errno);
  SentFile sent{.id = *id, .size = static_cast<int64_t>(st.st_size)};

  if (!peer.events().files_open.WaitForNotification(ctx)) return ctx.Err();
  const FileMsg start{.t = "start", .id = sent.id, .name = BaseName(path), .size = sent.size};
  if (base::Status s = peer.SendFilesText(control::EncodeFileMsg(start)); !s.ok()) return s;
  auto ready = Next(ctx, peer, sent.id);
  if (!ready.ok()) return ready.status();
  if (ready->t != "ready") return Refused(*ready);
  // An offset equal to the size is valid and means the host has it all. Anything outside 0 to size
  // would make the seek or the count of remaining bytes wrong.
  if (ready->offset < 0 || ready->offset > sent.size) {
    return base::Status::Error("master: file not sent (the host asked for offset " +
                               std::to_string(ready->offset) + ")");
  }
  sent.offset = ready->offset;
  if (::lseek(file->get(), sent.offset, SEEK_SET) < 0) {
    return base::Status::FromErrno("seek", path, errno);
  }

  std::vector<char> buf(kChunk);
  // With 40000 bytes left the chunks are 16384, 16384 and 7232.
  for (int64_t left = sent.size - sent.offset; left > 0;) {
    // The level is checked again after each wake-up, since an event may date from an earlier
    // drain. TryRecv takes the event, so the next wait needs a new one.
    while (peer.FilesBuffered() > kHighWater) {
      if (base::WaitAny(ctx, {&peer.events().files_drained}) < 0) return ctx.Err();
      peer.events().files_drained.TryRecv();
    }
    // Capped at what is left, so a file that grows meanwhile is not sent beyond the announced
    // size.
    auto n = Read(file->get(), path, std::span(buf).first(std::min<size_t>(buf.size(), left)));
    if (!n.ok()) return n.status();
    if (*n == 0) return base::Status::Error("master: " + path + " shrank while it was sent");
    if (base::Status s = peer.SendFilesData(std::span(buf).first(*n)); !s.ok()) return s;
    left -= static_cast<int64_t>(*n);
  }
  if (base::Status s = peer.SendFilesText(control::EncodeFileMsg({.t = "end", .id = sent.id}));
      !s.ok()) {
    return s;
  }
  auto done = Next(ctx, peer, sent.id);
  if (!done.ok()) return done.status();
  if (done->t != "done") return Refused(*done);
  // The name the host reports, which may differ from the one offered.
  sent.name = done->name;
  return sent;
}

}  // namespace kr::master
