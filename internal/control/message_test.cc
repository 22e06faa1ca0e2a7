/*
 * Checks the exact JSON text of control messages and what the decoder accepts. Encoding is
 * compared with literal strings, which fixes member order, omissions and escaping; one full
 * message is then decoded again and must equal its source.
 */
#include "internal/control/message.h"

#include <gtest/gtest.h>

namespace kr::control {
namespace {

TEST(ControlMessage, EncodingLeavesOutEmptyMembersAndKeepsOrder) {
  EXPECT_EQ(EncodeMessage({.t = "handover_cancel"}), "{\"t\":\"handover_cancel\"}");
  EXPECT_EQ(EncodeMessage({.t = "handover", .name = "Anna & Bob", .seconds = 30}),
            "{\"t\":\"handover\",\"name\":\"Anna \\u0026 Bob\",\"seconds\":30}");
  // Members left unset here, such as x, sas and audio, must not appear in the text. The two
  // monitors differ in primary, so the first shows the member written and the second shows it left
  // out.
  Message info{.t = "info",
               .engine = "x11",
               .version = "1.0.4",
               .w = 1920,
               .h = 1080,
               .name = "pc",
               .power = true,
               .mode = "auto",
               .monitors = {{"0", "DP-1", 1920, 1080, true}, {"1", "HDMI-1", 1280, 1024, false}},
               .monitor = "0",
               .kbps = 6000,
               .files = true};
  EXPECT_EQ(EncodeMessage(info),
            "{\"t\":\"info\",\"engine\":\"x11\",\"version\":\"1.0.4\",\"w\":1920,\"h\":1080,"
            "\"name\":\"pc\",\"power\":true,\"mode\":\"auto\",\"monitors\":[{\"id\":\"0\","
            "\"name\":\"DP-1\",\"w\":1920,\"h\":1080,\"primary\":true},{\"id\":\"1\",\"name\":"
            "\"HDMI-1\",\"w\":1280,\"h\":1024}],\"monitor\":\"0\",\"kbps\":6000,\"files\":true}");
  // The second monitor's primary is absent from the text, so equality also proves that a missing
  // member decodes to false.
  EXPECT_EQ(*DecodeMessage(EncodeMessage(info)), info);
}

TEST(ControlMessage, DecodingIsLenientOnNamesAndStrictOnTypes) {
  // "T" and "Y" match t and y despite their case, the nested extra object is skipped, and the
  // integer 1 is accepted for the floating-point y.
  auto m = DecodeMessage(R"({"T":"mm","x":0.25,"Y":1,"extra":{"a":1}})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->t, "mm");
  EXPECT_DOUBLE_EQ(m->x, 0.25);
  EXPECT_DOUBLE_EQ(m->y, 1.0);
  // The reverse does not hold: 1.5 is refused for the integer b, and so is "0.5" in quotes for the
  // number x.
  for (const char* bad : {"{\"t\":1}", "{\"t\":\"mm\",\"x\":\"0.5\"}", "{\"t\":\"mb\",\"b\":1.5}",
                          "not json", "{\"monitors\":{}}"}) {
    EXPECT_FALSE(DecodeMessage(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace kr::control
