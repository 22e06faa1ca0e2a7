#include "internal/base/calendar.h"

namespace kr::base {

std::tm UtcCalendar(std::time_t t) {
  std::tm tm{};
  ::gmtime_s(&tm, &t);
  return tm;
}

std::tm LocalCalendar(std::time_t t, long& offset) {
  // The runtime reads TZ (or the system's zone) once; reading it again follows changes.
  ::_tzset();
  std::tm tm{};
  ::localtime_s(&tm, &t);
  // No tm_gmtoff here: the offset is the local calendar read back as if it were UTC, minus t.
  std::tm copy = tm;
  offset = static_cast<long>(::_mkgmtime(&copy) - t);
  return tm;
}

}  // namespace kr::base
