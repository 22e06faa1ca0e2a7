/*
 * Breaks times down with the reentrant C library calls, reading the local offset from tm_gmtoff.
 */
#include "internal/base/calendar.h"

namespace kr::base {

std::tm UtcCalendar(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

std::tm LocalCalendar(std::time_t t, long& offset) {
  std::tm tm{};
  localtime_r(&t, &tm);
  offset = tm.tm_gmtoff;
  return tm;
}

}  // namespace kr::base
