// Points in time, durations and their text forms.
//
// Time is wall-clock time with nanoseconds (what the system clock gives); Duration is a signed
// count of nanoseconds. The text forms are the system's own: durations print compactly ("1s",
// "2m30s", "1h0m0s", "1.5ms"), stored and sent times are RFC 3339 ("2025-03-01T10:20:30Z"),
// log lines use local time with milliseconds. All functions are pure and thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/status.h"

namespace kr::base {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// Compact form: "0s", "1.5µs", "250ms", "1s", "2m30s", "1h0m0s", "-3s".
std::string FormatDuration(Duration d);

// RFC 3339 in UTC with "Z"; fractional seconds appear only when present, without trailing zeros.
std::string FormatRFC3339(Time t);
// Accepts any RFC 3339 time, with "Z" or a numeric offset and optional fractional seconds.
Result<Time> ParseRFC3339(std::string_view text);

// Local time as 2025-03-01T10:20:30.123+01:00 (Z for UTC), the form of log lines.
std::string FormatLogTime(Time t);

// The time with its fraction of a second dropped (times the host stores itself are whole seconds).
Time TruncateToSeconds(Time t);

}  // namespace kr::base
