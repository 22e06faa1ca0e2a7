#include "internal/base/random.h"

#include <gtest/gtest.h>

#include <array>

namespace kr::base {
namespace {

TEST(RandomBytes, TwoDrawsDifferAndNothingIsLeftUnwritten) {
  // 256 bits each: equal draws, or a draw with a zero byte in each of its 32 places, do not
  // happen from a working source.
  std::array<uint8_t, 32> a{}, b{};
  ASSERT_TRUE(RandomBytes(a).ok());
  ASSERT_TRUE(RandomBytes(b).ok());
  EXPECT_NE(a, b);
  std::array<bool, 32> written{};
  for (int round = 0; round < 8; round++) {
    std::array<uint8_t, 32> c{};
    ASSERT_TRUE(RandomBytes(c).ok());
    for (size_t i = 0; i < c.size(); i++) written[i] = written[i] || c[i] != 0;
  }
  for (size_t i = 0; i < written.size(); i++) EXPECT_TRUE(written[i]) << "byte " << i;
  EXPECT_TRUE(RandomBytes({}).ok());
}

}  // namespace
}  // namespace kr::base
