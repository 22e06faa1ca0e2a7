// Logger: one structured text line per record.
//
//   time=2025-03-01T11:20:30.123+01:00 level=INFO msg=online id="123 456 789"
//
// A value is written bare unless it is empty or holds a space, "=", a double quote or a control
// character; then it is quoted with backslash escapes. Durations print compactly ("2m30s"), an
// absent error (an ok Status) prints "<nil>". With() gives a logger that adds fixed attributes to
// every line (component="agent").
//
// A Logger is a small value sharing its sink; copies may be used from any thread, and each line
// is written whole.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/status.h"
#include "internal/base/time.h"

namespace kr::base {

enum class LogLevel { kInfo, kWarn, kError };

// One key=value attribute, its value already in text form.
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <std::integral T>
  Attr(std::string_view k, T v) : key(k), value(std::to_string(v)) {}
  template <class Rep, class Period>
  Attr(std::string_view k, std::chrono::duration<Rep, Period> d)
      : key(k), value(FormatDuration(std::chrono::duration_cast<Duration>(d))) {}
  Attr(std::string_view k, const Status& err) : key(k), value(err.text()) {}

  std::string key;
  std::string value;
};

// Where finished lines go.
class LogSink {
 public:
  virtual ~LogSink() = default;
  // Receives one whole line, with its final line feed.
  virtual void Write(std::string_view line) = 0;
};

// Writes to a file descriptor it does not own (standard error) or to a file it owns.
class FdSink final : public LogSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  explicit FdSink(Fd owned) : owned_(std::move(owned)), fd_(owned_.get()) {}
  void Write(std::string_view line) override;

 private:
  std::mutex mu_;
  const Fd owned_;  // empty for a descriptor of someone else's
  const int fd_;
};

// Keeps lines in memory; for tests.
class MemorySink final : public LogSink {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines();
  // True when some line contains every one of the given fragments.
  bool Has(std::initializer_list<std::string_view> fragments);

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class Logger {
 public:
  Logger() = default;  // discards everything
  explicit Logger(std::shared_ptr<LogSink> sink, LogLevel min = LogLevel::kInfo)
      : sink_(std::move(sink)), min_(min) {}
  static Logger Stderr();

  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(LogLevel::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(LogLevel::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(LogLevel::kError, msg, attrs);
  }
  void Log(LogLevel level, std::string_view msg, std::initializer_list<Attr> attrs) const;

  // A logger that writes the given attributes after msg on every line.
  Logger With(std::initializer_list<Attr> attrs) const;

 private:
  std::shared_ptr<LogSink> sink_;
  LogLevel min_ = LogLevel::kInfo;
  std::string prefix_attrs_;  // already formatted, each with a leading space
};

// The line for one record, without the time's dependence on the clock: exposed for tests.
std::string FormatLogLine(Time t, LogLevel level, std::string_view msg,
                          std::initializer_list<Attr> attrs);
// A value as it appears after "key=".
std::string LogValue(std::string_view v);

}  // namespace kr::base
