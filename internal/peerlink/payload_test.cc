/*
 * Pins the JSON form of signalling records, which members may be missing or malformed, and the
 * exact text that gets signed.
 */
#include "internal/peerlink/payload.h"

#include <gtest/gtest.h>

namespace kr::peerlink {
namespace {

TEST(Payload, EncodingAndDecoding) {
  Payload busy{
      .kind = "reject", .session = "s1", .reason = "busy", .by = "Anna", .since = 1740824430};
  EXPECT_EQ(base::EncodeJSON(EncodePayload(busy)),
            "{\"kind\":\"reject\",\"session\":\"s1\",\"reason\":\"busy\",\"by\":\"Anna\","
            "\"since\":1740824430}");
  EXPECT_EQ(base::EncodeJSON(EncodePayload({.kind = "watch"})),
            "{\"kind\":\"watch\",\"session\":\"\"}");
  // Three bytes of value 1 are AQEB in Base64, which is how the encoded signature must begin.
  Payload answer{
      .kind = "answer", .session = "s", .sdp = "v=0\r\n", .sig = std::string(64, '\x01')};
  const std::string text = base::EncodeJSON(EncodePayload(answer));
  EXPECT_NE(text.find("\"sig\":\"AQEB"), std::string::npos);
  EXPECT_EQ(*DecodePayload(text), answer);
  // Member names match in any letter case, and unknown members are skipped.
  EXPECT_EQ(DecodePayload(R"({"Kind":"offer","SESSION":"x","other":[1]})")->session, "x");
  // In turn: not an object, a number for a string, invalid Base64, a string for a number, not
  // JSON.
  for (const char* bad : {"[]", "{\"kind\":5}", "{\"sig\":\"!!\"}", "{\"since\":\"1\"}", "x"}) {
    EXPECT_FALSE(DecodePayload(bad).ok()) << bad;
  }
}

TEST(Payload, SignedText) {
  EXPECT_EQ(SignedSDP("offer", "abc", "v=0\r\n"), "kestavine-remote/sdp/v1:offer:abc:v=0\r\n");
}

}  // namespace
}  // namespace kr::peerlink
