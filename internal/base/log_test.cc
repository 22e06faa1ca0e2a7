/*
 * Tests the text a log record becomes, first through FormatLogLine with a fixed time, then through
 * Logger into a MemorySink, where the clock supplies the time and a regular expression stands in
 * for it.
 */
#include "internal/base/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace kr::base {
namespace {

TEST(Log, LineFormatAndQuotingRule) {
  // The expected line ends its time in "Z", so the zone must be UTC whatever the machine uses;
  // tzset makes the C library reread TZ.
  setenv("TZ", "UTC", 1);
  tzset();
  // The 5 ms must come out padded to three digits, as ".005".
  const Time t = Time(std::chrono::seconds(1740824430) + std::chrono::milliseconds(5));
  EXPECT_EQ(FormatLogLine(t, LogLevel::kWarn, "broker login failed",
                          {{"err", Status::Error("brokerclient: expected challenge")},
                           {"retry", std::chrono::seconds(2)},
                           {"id", "123 456 789"},
                           {"n", 3},
                           {"ok", true},
                           {"none", Status::OK()},
                           {"empty", ""},
                           {"eq", "a=b"},
                           {"q", "say \"hi\"\n"}}),
            "time=2025-03-01T10:20:30.005Z level=WARN msg=\"broker login failed\" "
            "err=\"brokerclient: expected challenge\" retry=2s id=\"123 456 789\" n=3 ok=true "
            "none=<nil> empty=\"\" eq=\"a=b\" q=\"say \\\"hi\\\"\\n\"");
  unsetenv("TZ");
  tzset();
}

TEST(Log, LevelsWithAndSink) {
  auto sink = std::make_shared<MemorySink>();
  Logger log(sink);
  log.With({{"component", "agent"}}).Info("online", {{"id", "123 456 789"}});
  // Info is below this logger's kWarn minimum, so the shared sink must still hold just one line.
  Logger(sink, LogLevel::kWarn).Info("dropped");
  Logger().Error("discarded");
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) )"
                           R"(level=INFO msg=online component=agent id="123 456 789"\n)")))
      << lines[0];
}

}  // namespace
}  // namespace kr::base
