// The service's log file "host.log": rotated once at start when it passed 10 MiB (the previous
// generation is kept as "host.log.1"), then appended to. When the file cannot be opened the
// service still runs and its log is discarded.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/log.h"

namespace kr::cmd {

inline constexpr int64_t kLogRotateSize = 10 * 1024 * 1024;

// A logger on the file at path (INFO and above); the file closes when the last copy of the
// logger is gone.
base::Logger OpenLog(const std::string& path);

// Points the process's standard error at the end of the file at path too; leaves it as it was
// when the file cannot be opened.
void SendStderrTo(const std::string& path);

}  // namespace kr::cmd
