// File helpers with the system's modes and crash safety: new files are 0600, new directories
// 0700, and a file that is replaced whole goes through "<path>.tmp" and a rename, so a crash
// leaves the old content or the new one, never a mix. Errors read like "open PATH: reason"; a
// missing file gives a kNotExist status. Thread-safe (no shared state). On Windows, a mode
// without group or other bits makes an access list that grants the user alone, and paths take
// either separator.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/status.h"

namespace kr::base {

Result<std::string> ReadFile(const std::string& path);
// Reads a file that the system itself keeps (key, settings, journal): a symbolic link ("open
// PATH: is a symbolic link"), a FIFO or a device ("read PATH: not a regular file") and a file
// over `limit` bytes ("read PATH: larger than N bytes") are refused, as someone else's doing.
Result<std::string> ReadStoredFile(const std::string& path, size_t limit);
// Creates dir and its missing ancestors with the given mode.
Status MkdirAll(const std::string& dir, mode_t mode = 0700);
// Creates or truncates path (with `mode` when created) and writes data; with sync, also flushes
// it to disk before returning.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode = 0600,
                 bool sync = false);
// Creates the file's directory (0700), writes data to path + ".tmp" (0600), flushes it to disk
// and renames it onto path. A failed step leaves the old file in place.
Status ReplaceFile(const std::string& path, std::string_view data);
// Creates path with data (and `mode`) unless it exists: written and flushed beside it under a
// name of this process's own, then put in place without replacing anything, so a crash leaves
// no half-written file. False, and path left as it is, when it existed already (another process
// made it meanwhile).
Result<bool> WriteNewFile(const std::string& path, std::string_view data, mode_t mode = 0600);
// Appends data in one write, creating the file with mode 0600.
Status AppendFile(const std::string& path, std::string_view data);
// The size of the file; kNotExist when missing.
Result<int64_t> FileSize(const std::string& path);

std::string JoinPath(std::string_view dir, std::string_view name);
std::string DirName(std::string_view path);

}  // namespace kr::base
