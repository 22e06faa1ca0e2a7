/*
 * A log call becomes one line of key=value pairs that goes to a sink in a single Write. Logger
 * drops calls below its minimum level, FormatLogLine builds the time, level and message, and
 * attributes follow, first those bound by With and then those of the call. LogValue quotes what
 * would make the line ambiguous. The sinks lock around each operation, so threads sharing one do
 * not mix their lines.
 */
#include "internal/base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kr::base {
namespace {

bool NeedsQuotes(std::string_view v) {
  if (v.empty()) return true;
  // Read as unsigned, so the bytes of UTF-8 text do not turn negative and pass for control
  // characters.
  for (unsigned char c : v) {
    // A backslash alone needs no quotes: C:\a stays bare, but C:\a b is quoted and its backslash
    // doubled.
    if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

const char* LevelName(LogLevel l) {
  switch (l) {
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
  }
  return "INFO";
}

void AppendAttrs(std::string& out, std::initializer_list<Attr> attrs) {
  for (const Attr& a : attrs) {
    out += ' ';
    out += LogValue(a.key);
    out += '=';
    out += LogValue(a.value);
  }
}

}  // namespace

std::string LogValue(std::string_view v) {
  if (!NeedsQuotes(v)) return std::string(v);
  std::string out = "\"";
  for (unsigned char c : v) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string FormatLogLine(Time t, LogLevel level, std::string_view msg,
                          std::initializer_list<Attr> attrs) {
  std::string line =
      "time=" + FormatLogTime(t) + " level=" + LevelName(level) + " msg=" + LogValue(msg);
  AppendAttrs(line, attrs);
  return line;
}

void FdSink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  // write may take only part of the line, so the loop goes on with the rest. A signal interruption
  // is retried; any other error drops what remains without a report.
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

void MemorySink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

// All fragments must occur in the same line, in any order. An empty list matches as soon as there
// is one line.
bool MemorySink::Has(std::initializer_list<std::string_view> fragments) {
  std::lock_guard lock(mu_);
  for (const auto& l : lines_) {
    bool all = true;
    for (auto f : fragments) all = all && l.find(f) != std::string::npos;
    if (all) return true;
  }
  return false;
}

Logger Logger::Stderr() { return Logger(std::make_shared<FdSink>(STDERR_FILENO)); }

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!sink_ || level < min_) return;
  std::string line = FormatLogLine(std::chrono::system_clock::now(), level, msg, {});
  // The bound attributes are already formatted, each with its leading space, so they are added as
  // they are.
  line += prefix_attrs_;
  AppendAttrs(line, attrs);
  line += '\n';
  sink_->Write(line);
}

// The original logger is unchanged; the copy adds its attributes after those already bound.
Logger Logger::With(std::initializer_list<Attr> attrs) const {
  Logger l = *this;
  AppendAttrs(l.prefix_attrs_, attrs);
  return l;
}

}  // namespace kr::base
