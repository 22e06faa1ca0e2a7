// The identity's pure parts, on every platform: device IDs, keys and signatures.
#include <gtest/gtest.h>
#include <sodium.h>

#include "internal/base/encoding.h"
#include "internal/identity/identity.h"

namespace kr::identity {
namespace {

TEST(DeviceID, DerivationKeepsLeadingZeros) {
  // Search a few keys for one whose ID starts with a zero, and check the derivation by hand.
  for (int i = 0; i < 100; i++) {
    // The seeds are fixed, 31 bytes of 0x01 and then i, so each run of the test walks the same
    // keys and finds the same ID.
    auto id = FromSeed(std::string(31, '\x01') + static_cast<char>(i));
    unsigned char d[32];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(id->public_key.data()), 32);
    uint64_t v = 0;
    // The first 8 digest bytes are read with the highest first; the ID is that number modulo 10^9.
    for (int j = 0; j < 8; j++) v = v << 8 | d[j];
    const std::string want = std::to_string(v % 1000000000ULL);
    const std::string got = id->DeviceID();
    ASSERT_EQ(got.size(), 9u);
    // A remainder such as 1234567 has 7 digits and needs two zeros in front: "001234567".
    EXPECT_EQ(got, std::string(9 - want.size(), '0') + want);
    if (got[0] == '0') {
      EXPECT_EQ(FormatID(got).substr(0, 2), got.substr(0, 2));
      return;
    }
  }
  FAIL() << "no ID with a leading zero among 100 keys";
}

TEST(DeviceID, FormatAndNormalize) {
  EXPECT_EQ(FormatID("123456789"), "123 456 789");
  EXPECT_EQ(FormatID(""), "");
  EXPECT_EQ(FormatID("1234567890"), "1234567890");
  EXPECT_EQ(*NormalizeID("  123 456 789\t"), "123456789");
  EXPECT_EQ(*NormalizeID("012345678"), "012345678");
  // White space around an ID is dropped, but a tab between digits is refused. The escaped entry is
  // nine full-width digits, which are 27 bytes in UTF-8.
  for (const char* bad : {"12345678", "1234567890", "123-456-789", "123\t456789", "",
                          "\uff11\uff12\uff13\uff14\uff15\uff16\uff17\uff18\uff19", "12345678a"}) {
    auto r = NormalizeID(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.status().text(), "identity: a device ID has 9 digits");
  }
}

TEST(Keys, EncodeDecodeAndSignatures) {
  auto id = Generate();
  ASSERT_TRUE(id.ok());
  const std::string text = id->PublicKeyString();
  // Base64 without padding turns 32 bytes into 43 characters: 40 for the first 30 bytes and 3 for
  // the last 2.
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(*DecodeKey(text), id->public_key);
  // "AAAA" and the 33-byte entry are valid base64 of the wrong length, so decoding alone must not
  // be enough.
  for (const std::string& bad : {text + "=", text.substr(0, 42), std::string("AAAA"),
                                 base::Base64URLEncode(std::string(33, 'a')), text + "!"}) {
    auto r = DecodeKey(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.status().text(), "identity: invalid public key");
  }
  const std::string sig = id->Sign("kestavine-remote/hello/v1:n\u00e9");
  EXPECT_TRUE(Verify(id->public_key, "kestavine-remote/hello/v1:n\u00e9", sig));
  EXPECT_FALSE(Verify(id->public_key, "kestavine-remote/hello/v1:ne", sig));
  EXPECT_FALSE(Verify(id->public_key.substr(1), "x", sig));
}

}  // namespace
}  // namespace kr::identity
