/*
 * Provides the file helpers through Win32 calls. Writers pass through WriteWith, which builds the
 * private security, opens the file, writes in chunks and flushes on request; MkdirAll uses the
 * same security for folders. Both readers end in ReadAll, for ReadStoredFile only after devices,
 * links and folders are ruled out. ReplaceFile and WriteNewFile write and flush a temporary file
 * beside the target and then move it, and the flags of the move decide whether an existing file
 * may be replaced.
 */
#include "internal/base/files.h"

#include <windows.h>
// After windows.h, which they need.
#include <sddl.h>

#include <algorithm>
#include <vector>

#include "internal/base/win32.h"

namespace kr::base {
namespace {

// The security of what is created private (a mode without group or other bits): a protected
// list that grants the user who runs us, and nobody else, full access; folders hand it down.
// Null (Windows' inherited defaults) when it cannot be built, which CreatePrivate refuses.
class PrivateSecurity {
 public:
  // Reads the user's SID from the process token, puts it into a descriptor string and has Windows
  // parse that. An early return leaves sd_ null, so callers must check ok() before using
  // Attributes: a null descriptor there would mean default access, not private access.
  PrivateSecurity() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    const Handle owned(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    // The call above only asks for the size, as a SID varies in length; its failure is expected.
    std::vector<char> buf(size);
    if (!::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return;
    wchar_t* sid = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) {
      return;
    }
    // P keeps out entries inherited from the parent folder; OICI passes this entry on to files and
    // folders created inside.
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
    ::LocalFree(sid);
    ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_,
                                                           nullptr);
  }
  ~PrivateSecurity() { ::LocalFree(sd_); }
  // Attributes for CreateFileW / CreateDirectoryW.
  SECURITY_ATTRIBUTES* Attributes(mode_t mode) {
    // 0600 & 077 is 0, so the private list applies; 0644 & 077 is 044, so null and the defaults.
    // The pointer returned leads into this object, which must outlive the create call.
    if ((mode & 077) != 0) return nullptr;
    attrs_ = {sizeof attrs_, sd_, FALSE};
    return &attrs_;
  }
  bool ok() const { return sd_ != nullptr; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES attrs_{};
};

Status WriteWith(const std::string& path, std::string_view data, DWORD access, DWORD disposition,
                 mode_t mode, bool sync) {
  PrivateSecurity security;
  if (!security.ok()) return FromWin32("open", path, ::GetLastError());
  // Others may read during the write but not open the file for writing, so a second writer fails
  // at the open.
  const Handle file(::CreateFileW(Wide(path).c_str(), access, FILE_SHARE_READ,
                                  security.Attributes(mode), disposition, FILE_ATTRIBUTE_NORMAL,
                                  nullptr));
  if (!file.valid()) return FromWin32("open", path, ::GetLastError());
  while (!data.empty()) {
    DWORD n = 0;
    // A size_t may not fit the DWORD length, so at most 1 MiB goes per call: 2500000 bytes are
    // offered as 1048576, 1048576 and 402848.
    const auto chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 20));
    if (!::WriteFile(file.get(), data.data(), chunk, &n, nullptr)) {
      return FromWin32("write", path, ::GetLastError());
    }
    data.remove_prefix(n);
  }
  if (sync && !::FlushFileBuffers(file.get())) return FromWin32("write", path, ::GetLastError());
  return Status::OK();
}

Result<std::string> ReadAll(HANDLE file, const std::string& path, size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file, buf, sizeof buf, &n, nullptr)) {
      return FromWin32("read", path, ::GetLastError());
    }
    if (n == 0) break;
    out.append(buf, n);
    if (out.size() > limit) {
      return Status::Error("read " + path + ": larger than " + std::to_string(limit) + " bytes");
    }
  }
  return out;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  // Full sharing lets others write, rename or delete the file while it is being read.
  const Handle file(::CreateFileW(Wide(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return FromWin32("open", path, ::GetLastError());
  return ReadAll(file.get(), path, std::string().max_size());
}

Result<std::string> ReadStoredFile(const std::string& path, size_t limit) {
  // The link itself is opened, not what it points to; folders open too, to be told apart.
  const Handle file(::CreateFileW(
      Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return FromWin32("open", path, ::GetLastError());
  // Devices (NUL, CON, pipes) first: they have no file information to ask for.
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
    return Status::Error("read " + path + ": not a regular file");
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(file.get(), &info)) {
    return FromWin32("stat", path, ::GetLastError());
  }
  // Tested before the directory attribute, since a link to a folder carries both and must be
  // reported as a link.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return Status::Error("open " + path + ": is a symbolic link");
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    return Status::Error("read " + path + ": is a directory");
  }
  return ReadAll(file.get(), path, limit);
}

Status MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Status::OK();
  const DWORD attrs = ::GetFileAttributesW(Wide(dir).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return Status::OK();
    return Status::Error("mkdir " + dir + ": not a directory");
  }
  // Ancestors come first: "C:\a\b" leads to "C:\a", then to "C:\". DirName returns that root
  // unchanged, which stops the recursion even when the drive is missing.
  const std::string parent = DirName(dir);
  if (parent != dir) {
    if (Status s = MkdirAll(parent, mode); !s.ok()) return s;
  }
  PrivateSecurity security;
  if (!security.ok()) return FromWin32("mkdir", dir, ::GetLastError());
  // Already existing counts as made: another process may have been quicker since the attributes
  // were read.
  if (!::CreateDirectoryW(Wide(dir).c_str(), security.Attributes(mode)) &&
      ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return FromWin32("mkdir", dir, ::GetLastError());
  }
  return Status::OK();
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode, bool sync) {
  return WriteWith(path, data, GENERIC_WRITE, CREATE_ALWAYS, mode, sync);
}

Status ReplaceFile(const std::string& path, std::string_view data) {
  if (Status s = MkdirAll(DirName(path)); !s.ok()) return s;
  const std::string tmp = path + ".tmp";
  // Flushed before the move, so that the final name does not come to stand for content still
  // missing from the disk.
  if (Status s = WriteWith(tmp, data, GENERIC_WRITE, CREATE_ALWAYS, 0600, true); !s.ok()) return s;
  // Write-through: the rename is on disk when this returns.
  if (!::MoveFileExW(Wide(tmp).c_str(), Wide(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return FromWin32("rename", tmp, ::GetLastError());
  }
  return Status::OK();
}

Result<bool> WriteNewFile(const std::string& path, std::string_view data, mode_t mode) {
  const std::string tmp = path + ".tmp" + std::to_string(::GetCurrentProcessId());
  if (Status s = WriteWith(tmp, data, GENERIC_WRITE, CREATE_ALWAYS, mode, true); !s.ok()) return s;
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken.
  if (::MoveFileExW(Wide(tmp).c_str(), Wide(path).c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  // Saved first, as DeleteFileW may overwrite the last error.
  const DWORD err = ::GetLastError();
  ::DeleteFileW(Wide(tmp).c_str());
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
  return FromWin32("rename", tmp, err);
}

Status AppendFile(const std::string& path, std::string_view data) {
  // Append-only access: each write goes to the end, as O_APPEND does.
  return WriteWith(path, data, FILE_APPEND_DATA, OPEN_ALWAYS, 0600, false);
}

Result<int64_t> FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data)) {
    return FromWin32("stat", path, ::GetLastError());
  }
  // The cast comes before the shift because a 32-bit value cannot be shifted by 32: high 1 and low
  // 5 give 4294967301.
  return (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// Both separators are understood; new ones are '\', the system's own.
std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (!IsSeparator(out.back())) out += '\\';
  return out + std::string(name);
}

std::string DirName(std::string_view path) {
  // The last separator of either kind counts: "C:/a\b" gives "C:/a", while "C:\a" has its only one
  // at index 2 and gives "C:\".
  const size_t slash = path.find_last_of("/\\");
  if (slash == std::string_view::npos) return ".";
  // A root ("\", "C:\") keeps its separator.
  if (slash == 0 || (slash == 2 && path[1] == ':')) return std::string(path.substr(0, slash + 1));
  return std::string(path.substr(0, slash));
}

}  // namespace kr::base
