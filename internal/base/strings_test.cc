#include "internal/base/strings.h"

#include <gtest/gtest.h>

namespace kr::base {
namespace {

TEST(EqualFold, MatchesWithoutRegardToLetterCaseOnly) {
  EXPECT_TRUE(EqualFold("H264", "h264"));
  EXPECT_TRUE(EqualFold("Device_ID", "device_id"));
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_FALSE(EqualFold("h264", "h265"));
  EXPECT_FALSE(EqualFold("opus", "opus "));
  EXPECT_FALSE(EqualFold("\xc3\xa9", "\xc3\x89"));  // é and É: only ASCII letters fold
}

}  // namespace
}  // namespace kr::base
