/*
 * Checks on Windows that parsing, UTC output and local log times agree, with the zone switched
 * through TZ.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/base/time.h"

namespace kr::base {
namespace {

TEST(RFC3339, FormatsUTC) {
  const Time t = *ParseRFC3339("2025-03-01T10:20:30.5+01:00");
  EXPECT_EQ(FormatRFC3339(t), "2025-03-01T09:20:30.5Z");
}

TEST(FormatLogTime, UTCUsesZAndOffsetOtherwise) {
  const Time t = *ParseRFC3339("2025-03-01T10:20:30.007Z");
  // The number in tz is what local time lacks to reach UTC, so "EST5" prints -05:00 and "IST-5:30"
  // prints +05:30.
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC", "2025-03-01T10:20:30.007Z"},
      {"CET-1", "2025-03-01T11:20:30.007+01:00"},
      {"EST5", "2025-03-01T05:20:30.007-05:00"},
      {"IST-5:30", "2025-03-01T15:50:30.007+05:30"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::_putenv_s("TZ", c.tz), 0);
    EXPECT_EQ(FormatLogTime(t), c.want) << c.tz;
  }
  ::_putenv_s("TZ", "");
}

}  // namespace
}  // namespace kr::base
