// The service's log file "host.log", rotated whenever it grows past 10 MiB: at start and while
// the service runs, the file is renamed with ".1" appended (the previous generation, replacing
// an older one) and a new file is opened. Standard error can follow the log across rotations, so
// that what the libraries print there (GStreamer, GLib) lands in the current file as well. When
// the file cannot be opened the service still runs and its log is discarded.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/fd.h"
#include "internal/base/log.h"

namespace kr::cmd {

inline constexpr int64_t kLogRotateSize = 10 * 1024 * 1024;

// A sink on the log file. Each line is written whole under one lock, and the size is checked
// after it: a line is never split between generations nor mixed with another of the sink's.
// What others write to standard error counts towards the size too.
class LogFile final : public base::LogSink {
 public:
  // Opens the file at path (creating its directory, the file with mode 0600), rotating it first
  // when it is past limit bytes. With follow_stderr, standard error is pointed at the file now
  // and at each new one. Null when the file cannot be opened; standard error then stays as it was.
  static std::shared_ptr<LogFile> Open(const std::string& path, bool follow_stderr,
                                       int64_t limit = kLogRotateSize);

  void Write(std::string_view line) override;

 private:
  LogFile(std::string path, bool follow_stderr, int64_t limit)
      : path_(std::move(path)), follow_stderr_(follow_stderr), limit_(limit) {}
  // Renames the file when it is past the limit, then opens the file at path; false when it
  // cannot be opened.
  bool RotateAndOpen();

  const std::string path_;
  const bool follow_stderr_;
  const int64_t limit_;
  std::mutex mu_;
  base::Fd fd_;  // guarded by mu_
};

// A logger on LogFile::Open (INFO and above) that discards everything when the file cannot be
// opened; the file closes when the last copy of the logger is gone (standard error, when it
// follows the log, keeps its own descriptor).
base::Logger OpenLog(const std::string& path, bool follow_stderr = false);

}  // namespace kr::cmd
