/*
 * Plays periods of reception reports into a LossMeter and compares what Measure returns after each
 * one. A case uses one meter throughout, because every period starts from the counters the
 * previous measurement left behind.
 */
#include "internal/media/loss_meter.h"

#include <gtest/gtest.h>

#include <vector>

namespace kr::media {
namespace {

ReceptionReport R(int32_t lost, uint32_t highest_seq) {
  return {.ssrc = 1, .lost = lost, .highest_seq = highest_seq};
}

TEST(LossMeterTest, MeasuresEachPeriodFromTheNewestCumulativeCounters) {
  using Period = std::vector<ReceptionReport>;  // the reports that came before a Measure
  // Stands for a period in which Measure has nothing to return.
  const std::optional<double> none;
  struct Case {
    const char* name;
    std::vector<Period> periods;
    std::vector<std::optional<double>> want;  // one per period
  } cases[] = {
      {"frequent reports: loss early in the period still counts at its end",
       {{R(0, 1000), R(40, 1300), R(60, 1600), R(60, 1800), R(60, 2000)}},
       {0.06}},
      {"the first period counts from the first report", {{R(10, 100), R(20, 200)}}, {0.1}},
      {"a late report about older packets is passed over",
       {{R(0, 0), R(10, 200), R(5, 100)}, {R(8, 150)}},
       {0.05, none}},
      {"a report twice counts once",
       {{R(0, 0), R(10, 100), R(10, 100)}, {R(10, 100), R(20, 200)}},
       {0.1, 0.1}},
      {"no report in a period: nothing measured, the next one counts from the last",
       {{R(0, 0), R(5, 100)}, {}, {R(15, 300)}},
       {0.05, none, 0.05}},
      {"the extended sequence number wraps", {{R(0, 0xffffff00), R(8, 0x100)}}, {8 / 512.0}},
      {"the 24-bit lost counter wraps", {{R(0x7ffffe, 0), R(-0x7ffffc, 1000)}}, {0.006}},
      {"packets counted lost that came late: no loss, never less",
       {{R(10, 0), R(4, 100)}, {R(14, 200)}},
       {0.0, 0.1}},
      {"one report alone measures nothing", {{R(3, 100)}}, {none}},
      {"no report at all", {{}, {}}, {none, none}},
  };
  // Two cases worked through: for the wrapped lost counter, -0x7ffffc - 0x7ffffe is 6 modulo 2^24,
  // and 6 of 1000 packets is 0.006. For late arrivals, the count falls from 10 to 4, and -6 of 100
  // is raised to 0; the next period then counts from 4, so 14 gives 10 of 100.
  for (const Case& c : cases) {
    LossMeter meter;
    std::vector<std::optional<double>> got;
    for (const Period& p : c.periods) {
      for (const ReceptionReport& r : p) meter.Report(r);
      got.push_back(meter.Measure());
    }
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      // Must stop the test on a mismatch, as the comparison below dereferences both values.
      ASSERT_EQ(got[i].has_value(), c.want[i].has_value()) << c.name << ", period " << i;
      if (got[i]) {
        EXPECT_NEAR(*got[i], *c.want[i], 1e-9) << c.name << ", period " << i;
      }
    }
  }
}

}  // namespace
}  // namespace kr::media
