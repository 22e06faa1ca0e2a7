/*
 * Checks the encoders against fixed texts and the decoders against well-formed and malformed ones.
 */
#include "internal/base/encoding.h"

#include <gtest/gtest.h>

namespace kr::base {
namespace {

TEST(Encoding, Base64BothAlphabetsRoundTripAndRefuseOtherForms) {
  // The explicit length keeps the zero byte; 0xfb 0xff yield both characters in which the two
  // alphabets differ.
  const std::string bytes("\xfb\xff\x00\x01", 4);
  EXPECT_EQ(Base64Encode(bytes), "+/8AAQ==");
  EXPECT_EQ(Base64URLEncode(bytes), "-_8AAQ");
  EXPECT_EQ(*Base64Decode("+/8AAQ=="), bytes);
  EXPECT_EQ(*Base64URLDecode("-_8AAQ"), bytes);
  EXPECT_EQ(*Base64Decode(""), "");
  // Missing or short fill, the other alphabet, spare bits set in the last digit (R for Q), a
  // space, and foreign characters.
  for (const char* bad : {"+/8AAQ", "-_8AAQ==", "+/8AAQ=", "+/8AAR==", "a b=", "!!!!"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
  for (const char* bad : {"-_8AAQ==", "+/8AAQ", "-_8AAR"})
    EXPECT_FALSE(Base64URLDecode(bad)) << bad;
}

TEST(Encoding, Hex) {
  EXPECT_EQ(HexEncode(std::string("\x00\xab\x10", 3)), "00ab10");
  EXPECT_EQ(*HexDecode("00AB10"), std::string("\x00\xab\x10", 3));
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

}  // namespace
}  // namespace kr::base
