/*
 * Checks the text forms against fixed strings, mostly around second 1740824430, which is
 * 2025-03-01T10:20:30Z. The log time test changes the process's TZ variable, so it must not run
 * beside other code that reads local time.
 */
#include "internal/base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kr::base {
namespace {

using namespace std::chrono;

TEST(FormatDuration, CompactForms) {
  const std::pair<Duration, const char*> cases[] = {
      {seconds(0), "0s"},
      {seconds(1), "1s"},
      {minutes(2) + seconds(30), "2m30s"},
      {hours(1), "1h0m0s"},
      {hours(8), "8h0m0s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(300), "300ms"},
      {microseconds(1500), "1.5ms"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {nanoseconds(7), "7ns"},
      {-seconds(3), "-3s"},
      {minutes(15), "15m0s"},
  };
  for (auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want);
}

TEST(RFC3339, FormatsUTCAndParsesOffsets) {
  const Time t = Time(seconds(1740824430));
  EXPECT_EQ(FormatRFC3339(t), "2025-03-01T10:20:30Z");
  EXPECT_EQ(FormatRFC3339(t + milliseconds(120)), "2025-03-01T10:20:30.12Z");
  EXPECT_EQ(*ParseRFC3339("2025-03-01T10:20:30Z"), t);
  EXPECT_EQ(*ParseRFC3339("2025-03-01T11:20:30+01:00"), t);
  // The offset is subtracted, so -05:00 moves 05:20:30 forward to 10:20:30 UTC.
  EXPECT_EQ(*ParseRFC3339("2025-03-01T05:20:30.5-05:00"), t + milliseconds(500));
  EXPECT_EQ(*ParseRFC3339("2024-02-29T00:00:00Z"), Time(seconds(1709164800)));
  // Among these are a missing zone, a February 29 outside a leap year, trailing text and a point
  // without digits.
  for (const char* bad :
       {"", "2025-03-01", "2025-03-01T10:20:30", "2025-13-01T10:20:30Z", "2025-02-29T10:20:30Z",
        "2025-03-01T10:20:30Zjunk", "2025-03-01 10:20:30Z", "2025-03-01T10:20:30.Z",
        // beyond what Time holds
        "8757-12-01T08:00:00Z", "2262-04-12T00:00:00Z", "1677-09-20T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
}

TEST(FormatLogTime, UTCUsesZAndOffsetOtherwise) {
  const Time t = Time(seconds(1740824430) + milliseconds(7));
  setenv("TZ", "UTC", 1);
  // Makes the C library read TZ again after the change.
  tzset();
  EXPECT_EQ(FormatLogTime(t), "2025-03-01T10:20:30.007Z");
  // The sign in TZ is reversed: "CET-1" is one hour ahead of UTC.
  setenv("TZ", "CET-1", 1);
  tzset();
  EXPECT_EQ(FormatLogTime(t), "2025-03-01T11:20:30.007+01:00");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace kr::base
