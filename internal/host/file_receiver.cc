#include "internal/host/file_receiver.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/fd.h"
#include "internal/base/files.h"

namespace kr::host {
namespace {

using control::DecodeFileMsg;
using control::EncodeFileMsg;
using control::FileMsg;

constexpr size_t kMaxNameBytes = 200;
constexpr size_t kMaxExtBytes = 20;
// A name that is taken between the free-name search and the rename starts the search again; this
// bounds how often.
constexpr int kRenameAttempts = 100;

FileMsg Reply(std::string t, std::string id) {
  FileMsg m;
  m.t = std::move(t);
  m.id = std::move(id);
  return m;
}

FileMsg ErrorReply(std::string id, std::string_view reason) {
  FileMsg m = Reply("error", std::move(id));
  m.reason = reason;
  return m;
}

bool ValidID(std::string_view id) {
  if (id.size() != 2 * crypto_hash_sha256_BYTES) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string PartName(std::string_view id) { return std::string(id) + ".part"; }

// The first n bytes of s or fewer, so that no UTF-8 character is split.
std::string_view CutUTF8(std::string_view s, size_t n) {
  if (n >= s.size()) return s;
  // At most three continuation bytes follow a character's first byte.
  for (int i = 0; i < 3 && n > 0 && (static_cast<uint8_t>(s[n]) & 0xC0) == 0x80; i++) n--;
  return s.substr(0, n);
}

int WriteAllAt(int fd, std::span<const uint8_t> data, off_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    data = data.subspan(static_cast<size_t>(n));
    offset += n;
  }
  return 0;
}

// The SHA-256 of the whole file as lower-case hexadecimal; nothing on a read error or once
// `stop` is set.
std::optional<std::string> DigestOf(int fd, const std::atomic<bool>& stop) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<uint8_t> buf(1 << 16);
  for (off_t at = 0;;) {
    if (stop.load(std::memory_order_relaxed)) return std::nullopt;
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    crypto_hash_sha256_update(&state, buf.data(), static_cast<unsigned long long>(n));
    at += n;
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Opens the ".partial" folder itself, never a symbolic link put in its place.
base::Fd OpenPartialDir(const std::string& dir) {
  const std::string path = base::JoinPath(dir, kPartialDir);
  return base::Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Removes partial files untouched for longer than kPartialMaxAge; errors are ignored.
void CleanPartials(const std::string& dir) {
  base::Fd owned = OpenPartialDir(dir);
  if (!owned.valid()) return;
  DIR* d = ::fdopendir(owned.get());
  if (d == nullptr) return;
  const int fd = owned.Release();  // closedir closes it
  // File times are wall-clock times.
  const auto now = std::chrono::system_clock::now();
  std::vector<std::pair<std::string, bool>> old;  // name, is a directory
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (now - mtime > kPartialMaxAge) old.emplace_back(name, S_ISDIR(st.st_mode));
  }
  // Removed after the listing: removing while reading the folder may skip entries.
  for (const auto& [name, is_dir] : old) ::unlinkat(fd, name.c_str(), is_dir ? AT_REMOVEDIR : 0);
  ::closedir(d);
}

// Removes the partial files touched longest ago until, besides `keep`, fewer than
// kMaxPartialFiles remain and they hold at most kMaxPartialBytes; errors are ignored.
void MakeRoomForPartial(int dir_fd, const std::string& keep) {
  const int listed = ::dup(dir_fd);  // closedir closes it
  if (listed < 0) return;
  DIR* d = ::fdopendir(listed);
  if (d == nullptr) {
    ::close(listed);
    return;
  }
  struct Part {
    timespec mtime;
    std::string name;
    int64_t size;
  };
  std::vector<Part> parts;
  int64_t bytes = 0;
  while (const dirent* e = ::readdir(d)) {
    struct stat st;
    if (e->d_name == keep || ::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    parts.push_back({st.st_mtim, e->d_name, st.st_size});
    bytes += st.st_size;
  }
  ::closedir(d);
  std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) {
    return std::tie(a.mtime.tv_sec, a.mtime.tv_nsec, a.name) <
           std::tie(b.mtime.tv_sec, b.mtime.tv_nsec, b.name);
  });
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts.size() - i < kMaxPartialFiles && bytes <= kMaxPartialBytes) break;
    ::unlinkat(dir_fd, parts[i].name.c_str(), 0);
    bytes -= parts[i].size;
  }
}

std::string HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  std::vector<char> buf(16384);
  passwd pw;
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->pw_dir;
  }
  return "/";
}

std::string DownloadDir() {
  if (const char* x = std::getenv("XDG_DOWNLOAD_DIR"); x != nullptr && *x != '\0') return x;
  const std::string home = HomeDir();
  // Desktops keep the folder in user-dirs.dirs, in the user's language ("~/Téléchargements").
  std::string config;
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c != nullptr && *c == '/') {
    config = c;
  } else {
    config = base::JoinPath(home, ".config");
  }
  if (auto text = base::ReadFile(base::JoinPath(config, "user-dirs.dirs")); text.ok()) {
    if (auto dir = UserDirFromConfig(*text, "XDG_DOWNLOAD_DIR", home)) return *dir;
  }
  return base::JoinPath(home, "Downloads");
}

}  // namespace

std::string DefaultFilesDir() { return base::JoinPath(DownloadDir(), "Kestavine Remote"); }

std::optional<std::string> UserDirFromConfig(std::string_view text, std::string_view name,
                                             const std::string& home) {
  // Lines read NAME="$HOME/Folder" or NAME="/absolute/folder"; the last one counts.
  std::optional<std::string> found;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with(name) || line.substr(name.size()).rfind("=\"", 0) != 0) continue;
    line.remove_prefix(name.size() + 2);
    const size_t end = line.find('"');
    if (end == std::string_view::npos) continue;
    std::string value(line.substr(0, end));
    if (value.starts_with("$HOME")) {
      value = home + value.substr(5);
    } else if (!value.starts_with("/")) {
      continue;  // the format allows only these two forms
    }
    if (value.find("\\") != std::string::npos || value == home || value == home + "/") continue;
    found = std::move(value);
  }
  return found;
}

std::string SafeFileName(std::string_view name) {
  if (const size_t sep = name.find_last_of("/\\"); sep != std::string_view::npos) {
    name.remove_prefix(sep + 1);
  }
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); i++) {
    const auto c = static_cast<uint8_t>(name[i]);
    if (c < 0x20 || c == 0x7F ||
        std::string_view("<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      out += '_';
    } else if (c == 0xC2 && i + 1 < name.size() && static_cast<uint8_t>(name[i + 1]) >= 0x80 &&
               static_cast<uint8_t>(name[i + 1]) <= 0x9F) {
      out += '_';  // U+0080 to U+009F, the C1 controls
      i++;
    } else {
      out += static_cast<char>(c);
    }
  }
  const size_t first = out.find_first_not_of(" .");
  if (first == std::string::npos) return "";
  out = out.substr(first, out.find_last_not_of(" .") - first + 1);
  if (out.size() <= kMaxNameBytes) return out;

  const std::string_view s = out;
  if (const size_t dot = s.rfind('.'); dot != std::string_view::npos) {
    const std::string_view ext = s.substr(dot);
    if (ext.size() <= kMaxExtBytes) {
      return std::string(CutUTF8(s, kMaxNameBytes - ext.size())) + std::string(ext);
    }
  }
  return std::string(CutUTF8(s, kMaxNameBytes));
}

base::Result<std::string> UniquePath(const std::string& folder, const std::string& name) {
  const size_t dot = name.rfind('.');
  const std::string stem = name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  std::string candidate = base::JoinPath(folder, name);
  for (int n = 2;; n++) {
    struct stat st;
    if (::lstat(candidate.c_str(), &st) != 0) {
      if (errno == ENOENT) return candidate;
      return base::Status::FromErrno("lstat", candidate, errno);
    }
    candidate = base::JoinPath(folder, stem + " (" + std::to_string(n) + ")" + ext);
  }
}

FileReceiver::FileReceiver(std::string dir, bool allowed, SendFunc send)
    : dir_(std::move(dir)), allowed_(allowed), send_(std::move(send)) {
  CleanPartials(dir_);
}

FileReceiver::~FileReceiver() { Close(); }

void FileReceiver::SetSend(SendFunc send) {
  std::lock_guard lock(mu_);
  send_ = std::move(send);
}

void FileReceiver::OnText(std::string text) {
  auto m = DecodeFileMsg(text);
  if (!m.ok()) return;
  Replies out;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (m->t == "start") {
      CloseLocked();
      StartLocked(*m, out);
    } else if (m->t == "cancel") {
      CloseLocked();
    } else if (m->t == "end") {
      if (cur_fd_.valid() && m->id == msg_.id) FinishLocked(out);
    }
  }
  Send(out);
}

void FileReceiver::OnData(std::span<const uint8_t> data) {
  Replies out;
  {
    std::lock_guard lock(mu_);
    if (!cur_fd_.valid()) return;
    if (data.size() > static_cast<uint64_t>(msg_.size - have_)) {
      FailLocked("bad_request", out);
    } else if (WriteAllAt(cur_fd_.get(), data, have_) != 0) {
      FailLocked("disk", out);
    } else {
      have_ += static_cast<int64_t>(data.size());
    }
  }
  Send(out);
}

void FileReceiver::Close() {
  closed_ = true;  // first: a digest under way holds the lock
  std::lock_guard lock(mu_);
  CloseLocked();
  send_ = nullptr;
}

void FileReceiver::StartLocked(const FileMsg& m, Replies& out) {
  if (!allowed_) {
    out.push_back(ErrorReply(m.id, "not_allowed"));
    return;
  }
  FileMsg cur = m;
  cur.name = SafeFileName(m.name);
  if (!ValidID(m.id) || m.size < 0 || cur.name.empty()) {
    out.push_back(ErrorReply(m.id, "bad_request"));
    return;
  }
  if (!base::MkdirAll(base::JoinPath(dir_, kPartialDir), 0700).ok()) {
    out.push_back(ErrorReply(m.id, "disk"));
    return;
  }
  base::Fd dir_fd = OpenPartialDir(dir_);
  if (!dir_fd.valid()) {
    out.push_back(ErrorReply(m.id, "disk"));
    return;
  }
  MakeRoomForPartial(dir_fd.get(), PartName(m.id));
  // Never truncated here: the bytes already held are what makes a resume possible.
  base::Fd fd(::openat(dir_fd.get(), PartName(m.id).c_str(),
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    out.push_back(ErrorReply(m.id, "disk"));
    return;
  }
  int64_t have = st.st_size;
  if (have > m.size) {
    // Not the file announced now: start it over.
    if (::ftruncate(fd.get(), 0) != 0) {
      out.push_back(ErrorReply(m.id, "disk"));
      return;
    }
    have = 0;
  }
  cur_fd_ = std::move(fd);
  partial_dir_fd_ = std::move(dir_fd);
  msg_ = std::move(cur);
  have_ = have;
  FileMsg ready = Reply("ready", m.id);
  ready.offset = have;
  out.push_back(std::move(ready));
}

void FileReceiver::FinishLocked(Replies& out) {
  if (have_ != msg_.size) return FailLocked("bad_request", out);
  base::Fd fd = std::move(cur_fd_);
  const base::Fd dir_fd = std::move(partial_dir_fd_);
  const FileMsg m = msg_;
  const std::string part = PartName(m.id);
  auto fail = [&](std::string_view reason) { out.push_back(ErrorReply(m.id, reason)); };
  const auto digest = DigestOf(fd.get(), closed_);
  if (closed_) {
    // The session ends: the complete partial file stays, and the next "end" checks it.
    ::fdatasync(fd.get());
    return;
  }
  if (!digest) return fail("disk");
  if (*digest != m.id) {
    ::unlinkat(dir_fd.get(), part.c_str(), 0);
    return fail("checksum");
  }
  // The saved file must not lose its content to a crash right after the rename.
  const bool synced = ::fsync(fd.get()) == 0;
  const bool closed = fd.Close();
  if (!synced || !closed) return fail("disk");
  for (int attempt = 0; attempt < kRenameAttempts; attempt++) {
    auto path = UniquePath(dir_, m.name);
    if (!path.ok()) break;
    // RENAME_NOREPLACE keeps a name taken since the search from being overwritten; file systems
    // without it get the plain rename right after the search.
    int r = ::renameat2(dir_fd.get(), part.c_str(), AT_FDCWD, path->c_str(), RENAME_NOREPLACE);
    if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
      r = ::renameat(dir_fd.get(), part.c_str(), AT_FDCWD, path->c_str());
    }
    if (r == 0) {
      FileMsg done = Reply("done", m.id);
      done.name = path->substr(path->find_last_of('/') + 1);
      out.push_back(std::move(done));
      return;
    }
    if (errno != EEXIST) break;
  }
  fail("disk");
}

void FileReceiver::FailLocked(std::string_view reason, Replies& out) {
  std::string id = msg_.id;
  CloseLocked();
  out.push_back(ErrorReply(std::move(id), reason));
}

void FileReceiver::CloseLocked() {
  if (!cur_fd_.valid()) return;
  // Flushed so that a resume after a crash or power loss starts from bytes really held.
  ::fdatasync(cur_fd_.get());
  cur_fd_.Close();
  partial_dir_fd_.Close();
}

void FileReceiver::Send(const Replies& replies) {
  if (replies.empty()) return;
  SendFunc send;
  {
    std::lock_guard lock(mu_);
    send = send_;
  }
  if (!send) return;
  for (const FileMsg& m : replies) send(EncodeFileMsg(m));
}

}  // namespace kr::host
