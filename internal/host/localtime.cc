/*
 * Writes times in the machine's local zone, with a strftime format or as RFC 3339 with fraction
 * and offset. Both round down to the whole second through Local.
 */
#include "internal/host/localtime.h"

#include <cstdio>
#include <ctime>

namespace kr::host {
namespace {

std::tm Local(base::Time t) {
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm lt{};
  ::localtime_r(&secs, &lt);
  return lt;
}

}  // namespace

std::string FormatLocal(base::Time t, const char* format) {
  const std::tm lt = Local(t);
  char buf[128];
  // A result that does not fit in 128 bytes gives n = 0, hence an empty string.
  const size_t n = std::strftime(buf, sizeof buf, format, &lt);
  return std::string(buf, n);
}

std::string FormatRFC3339Local(base::Time t) {
  const std::tm lt = Local(t);
  std::string out = FormatLocal(t, "%Y-%m-%dT%H:%M:%S");
  const auto frac = (t - std::chrono::floor<std::chrono::seconds>(t)).count();
  if (frac != 0) {
    char buf[32];
    // Nine digits assume a nanosecond count: 5 ms is 5000000, printed as .005000000 and trimmed to
    // .005.
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long off = lt.tm_gmtoff;
  if (off == 0) return out + "Z";
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[48];
  // An offset of -12600 s gives -03:30.
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, off / 60 % 60);
  return out + buf;
}

}  // namespace kr::host
