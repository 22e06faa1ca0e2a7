/*
 * Runs one table of sizes and limits through FitSize and compares both sides of each result, with
 * screens held back by their width, by their height or by neither.
 */
#include "internal/media/fit_size.h"

#include <gtest/gtest.h>

namespace kr::media {
namespace {

TEST(FitSizeTest, ScalesDownKeepingTheRatioAndRoundsToEven) {
  // 1080x1920 into 1920x1080 scales by 0.5625: the width 607.5 is cut to 607, then to 606.
  struct Case {
    int w, h, max_w, max_h, want_w, want_h;
  } cases[] = {
      {2560, 1440, 1920, 1080, 1920, 1080},
      {1366, 768, 1280, 720, 1280, 718},
      {3840, 1600, 1920, 1080, 1920, 800},
      {1920, 1200, 1920, 1080, 1728, 1080},
      {1023, 767, 1920, 1080, 1022, 766},  // fits: only the odd pixel goes
      {1920, 1080, 1920, 1080, 1920, 1080},
      {800, 600, 1920, 1080, 800, 600},  // never enlarged
      {3840, 2160, 2560, 1440, 2560, 1440},
      {5120, 1440, 1920, 1080, 1920, 540},
      {1919, 1079, 1920, 1080, 1918, 1078},
      {1080, 1920, 1920, 1080, 606, 1080},  // portrait: the height limits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FitSize(c.w, c.h, c.max_w, c.max_h), std::make_pair(c.want_w, c.want_h))
        << c.w << "x" << c.h << " into " << c.max_w << "x" << c.max_h;
  }
}

}  // namespace
}  // namespace kr::media
