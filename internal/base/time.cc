/*
 * Turns durations and times into text, and RFC 3339 text back into times, with integer arithmetic
 * throughout. FormatFraction does the decimals for durations and for RFC 3339 fractions. Parsing
 * checks the fixed-width part by position, then walks the optional fraction and the zone, and gets
 * the day number from DaysFromCivil; formatting gets its fields from the calendar helpers. Times
 * are split by rounding down to the second, so the fraction left over is not negative even before
 * 1970.
 */
#include "internal/base/time.h"

#include <cstdio>
#include <ctime>

#include "internal/base/calendar.h"

namespace kr::base {
namespace {

// Writes v with `prec` digits after the point, trimming trailing zeros (and the point itself).
std::string FormatFraction(uint64_t v, int prec) {
  // v counts units of 10^-prec: 1500 with prec 3 is cut into "1" and "500", which gives "1.5".
  std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) <= prec) {
    // Pads to at least prec + 1 digits, so that one is left before the point: 7 with prec 9
    // becomes "0000000007", then "0.000000007".
    digits.insert(0, prec + 1 - digits.size(), '0');
  }
  std::string whole = digits.substr(0, digits.size() - prec);
  std::string frac = digits.substr(digits.size() - prec);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? whole : whole + "." + frac;
}

// Days from 1970-01-01 to a Gregorian date, with years counted from March so that the leap day
// comes last. For 2025-03-01: era 5, yoe 25, doy 0, doe 9131, and 5 * 146097 + 9131 - 719468 =
// 20148.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // The 399 makes the division round down below zero: January of year 0 has y = -1 here, which
  // must give era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March counts as month 0 and February as 11. April is month 1: (153 + 2) / 5 = 31 days come
  // before it.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Takes exactly n digits, without sign or space, and refuses to run past the end. After a failure
// `out` may hold part of the number.
bool ReadDigits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  // Negated as unsigned, because the lowest int64_t has no positive counterpart.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000ULL) {
    // Below one second: the largest unit that keeps a whole part.
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = FormatFraction(u, 3) + "\u00b5s";
    } else {
      out = FormatFraction(u, 6) + "ms";
    }
  } else {
    const uint64_t secs_total = u / 1'000'000'000ULL;
    const uint64_t frac = u % 1'000'000'000ULL;
    const uint64_t hours = secs_total / 3600;
    const uint64_t mins = secs_total / 60 % 60;
    const uint64_t secs = secs_total % 60;
    // Seconds and fraction go through as one number of nanoseconds: 1.5 s is 1500000000, printed
    // as "1.5s".
    std::string s = FormatFraction(secs * 1'000'000'000ULL + frac, 9) + "s";
    if (hours > 0) {
      out = std::to_string(hours) + "h" + std::to_string(mins) + "m" + s;
    } else if (mins > 0) {
      out = std::to_string(mins) + "m" + s;
    } else {
      out = s;
    }
  }
  return neg ? "-" + out : out;
}

std::string FormatRFC3339(Time t) {
  // Rounds down, not towards zero: half a second before 1970 becomes second -1 plus 500000000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const int64_t nanos = (t - secs).count();
  const std::time_t tt = secs.time_since_epoch().count();
  const std::tm tm = UtcCalendar(tt);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (nanos != 0) {
    std::string frac = FormatFraction(static_cast<uint64_t>(nanos), 9);  // "0.xxx"
    out += frac.substr(1);
  }
  return out + "Z";
}

Result<Time> ParseRFC3339(std::string_view s) {
  const Status bad = Status::Error("invalid RFC 3339 time \"" + std::string(s) + "\"");
  int year, mon, day, hour, min, sec;
  // The length check must come before the fixed positions are indexed; 20 is the 19 characters up
  // to the seconds plus at least a zone letter.
  if (!ReadDigits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !ReadDigits(s, 5, 2, mon) ||
      s[7] != '-' || !ReadDigits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !ReadDigits(s, 11, 2, hour) || s[13] != ':' || !ReadDigits(s, 14, 2, min) || s[16] != ':' ||
      !ReadDigits(s, 17, 2, sec)) {
    return bad;
  }
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is checked before it indexes kDays. The table allows February 29, which the leap
  // test then refuses in other years; second 60 is refused too.
  if (mon < 1 || mon > 12 || day < 1 || day > kDays[mon - 1] || (mon == 2 && day == 29 && !leap) ||
      hour > 23 || min > 59 || sec > 59) {
    return bad;
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but dropped, which keeps nanos below one second. Fewer are
      // scaled up below: ".5" gives 5, then eight times ten.
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      digits++;
      pos++;
    }
    if (digits == 0) return bad;
    for (int i = digits; i < 9; i++) nanos *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!ReadDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !ReadDigits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad;
    }
    // Seconds ahead of UTC, taken off below: 11:20:30+01:00 becomes 10:20:30 UTC.
    offset = (s[pos] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return bad;
  }
  if (pos != s.size()) return bad;
  const int64_t days = DaysFromCivil(year, mon, day);
  const int64_t unix = days * 86400 + hour * 3600 + min * 60 + sec - offset;
  // Time counts nanoseconds in 64 bits: about 1678 to 2261.
  constexpr int64_t kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(Time::duration::max()).count() - 1;
  // kLimit stays a full second inside the range, so adding the nanoseconds cannot overflow.
  if (unix > kLimit || unix < -kLimit) return bad;
  return Time(std::chrono::seconds(unix) + std::chrono::nanoseconds(nanos));
}

std::string FormatLogTime(Time t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const int millis = static_cast<int>((t - secs).count() / 1'000'000);
  const std::time_t tt = secs.time_since_epoch().count();
  long off = 0;
  const std::tm tm = LocalCalendar(tt, off);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  std::string out = buf;
  if (off == 0) return out + "Z";
  // The remainder keeps the hours below 24, so they fit two digits: 19800 gives 5 and 30,
  // "+05:30".
  const int a = static_cast<int>((off < 0 ? -off : off) % 86400);
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  return out + zone;
}

Time TruncateToSeconds(Time t) { return std::chrono::floor<std::chrono::seconds>(t); }

}  // namespace kr::base
