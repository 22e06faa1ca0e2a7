/*
 * Compares the text Encode writes, character by character, with literal JSON, and checks the
 * records Decode builds from frames. Expected frames are spelled out because member order,
 * left-out members and escapes are part of what is checked, which a comparison of parsed JSON
 * would hide. The payload gets the most cases, since it travels as raw text beside the parsed
 * members. Each test builds its own messages, so order does not matter.
 */
#include "internal/protocol/message.h"

#include <gtest/gtest.h>

namespace kr::protocol {
namespace {

TEST(MessageTest, EncodesEveryMemberInRecordOrder) {
  Message m;
  m.type = "t";
  m.ref = "1";
  m.nonce = "n";
  m.public_key = "k";
  m.signature = "s";
  m.role = "host";
  m.name = "PC";
  m.version = 1;
  m.device_id = "123456789";
  // The first server has no user name or credential, so only its "urls" may appear in the text.
  m.ice_servers = {{{"stun:a"}, "", ""}, {{"turn:b", "turns:c"}, "u", "p"}};
  m.ice_ttl = 60;
  m.to = "111111111";
  m.from = "222222222";
  m.from_key = "fk";
  // Lands between "from_key" and "ids": Encode writes the members before and after the payload as
  // two objects and joins them around it.
  m.payload = R"({"kind":"offer"})";
  m.ids = {"333333333"};
  m.devices = {{"444444444", false}};
  m.code = "c";
  m.message = "m";
  EXPECT_EQ(*m.Encode(),
            R"({"type":"t","ref":"1","nonce":"n","public_key":"k","signature":"s","role":"host",)"
            R"("name":"PC","version":1,"device_id":"123456789","ice_servers":[{"urls":["stun:a"]},)"
            R"({"urls":["turn:b","turns:c"],"username":"u","credential":"p"}],"ice_ttl":60,)"
            R"("to":"111111111","from":"222222222","from_key":"fk","payload":{"kind":"offer"},)"
            R"("ids":["333333333"],"devices":[{"id":"444444444","online":false}],"code":"c",)"
            R"("message":"m"})");
}

TEST(MessageTest, LeavesEmptyMembersOutButAlwaysWritesType) {
  struct Case {
    Message m;
    std::string want;
  };
  // With nothing after the payload, Encode has to put back the closing brace it removed.
  Message payload_last;
  payload_last.type = "signal";
  payload_last.payload = "[1]";
  // Without a payload, the second object is joined straight to the first: a comma replaces its
  // opening brace.
  Message tail_only;
  tail_only.type = "error";
  tail_only.code = "offline";
  const Case cases[] = {
      {Message{}, R"({"type":""})"},
      {payload_last, R"({"type":"signal","payload":[1]})"},
      {tail_only, R"({"type":"error","code":"offline"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(*c.m.Encode(), c.want);
}

TEST(MessageTest, AlwaysWritesURLsAndPresence) {
  EXPECT_EQ(base::EncodeJSON(ICEServer{}.ToJSON()), R"({"urls":[]})");
  EXPECT_EQ(base::EncodeJSON(PresenceStatus{}.ToJSON()), R"({"id":"","online":false})");
}

TEST(MessageTest, EscapesMarkupCharactersLikeEveryWriter) {
  Message m;
  m.type = "error";
  m.message = "a<b>&c";
  m.payload = "{\"x\": \"<&>\xe2\x80\xa8\"}";
  EXPECT_EQ(*m.Encode(), R"({"type":"error","payload":{"x":"\u003c\u0026\u003e\u2028"},)"
                         R"("message":"a\u003cb\u003e\u0026c"})");
}

TEST(MessageTest, CarriesThePayloadUnchanged) {
  // Member order, number forms and escapes survive; only white space outside strings goes.
  const std::string raw = "{ \"z\" : 1.50, \"a\" : [ 1e3 , \"x y\\u0041\\\"\" ], \"m\": {} }";
  auto m = Message::Decode(R"({"type":"signal","payload":)" + raw + "}");
  ASSERT_TRUE(m.ok()) << m.status().text();
  // Decode keeps even the white space; compacting happens only in Encode.
  EXPECT_EQ(m->payload, raw);
  EXPECT_EQ(*m->Encode(),
            R"({"type":"signal","payload":{"z":1.50,"a":[1e3,"x y\u0041\""],"m":{}}})");
}

TEST(MessageTest, PicksThePayloadMemberLikeOtherMembers) {
  struct Case {
    std::string text;
    std::string want;
  };
  // An exact name beats a later one that differs in case, so 1 wins over 2. An escaped key is
  // decoded before it is compared. Names inside nested objects or strings do not count, and null
  // reads as absent.
  const Case cases[] = {
      {R"({"type":"signal"})", ""},
      {R"({"type":"signal","payload":null})", ""},
      {R"({"PayLoad":"x"})", R"("x")"},
      {R"({"payload":1,"PAYLOAD":2})", "1"},
      {R"({"pay\u006coad":[true]})", "[true]"},
      {R"({"a":{"payload":1},"payload":2})", "2"},
      {R"({"s":"},\"payload\":3","payload":4})", "4"},
  };
  for (const Case& c : cases) {
    auto m = Message::Decode(c.text);
    ASSERT_TRUE(m.ok()) << c.text << ": " << m.status().text();
    EXPECT_EQ(m->payload, c.want) << c.text;
  }
}

TEST(MessageTest, DecodesWithoutRegardToLetterCaseAndIgnoresUnknownMembers) {
  auto m = Message::Decode(
      R"({"TYPE":"welcome","Device_ID":"123456789","ice_servers":[{"URLS":["stun:x"],)"
      R"("username":"u"}],"Ice_TTL":30,"extra":{"a":1},"ids":["1"],)"
      R"("devices":[{"id":"2","online":true}]})");
  ASSERT_TRUE(m.ok()) << m.status().text();
  Message want;
  want.type = "welcome";
  want.device_id = "123456789";
  want.ice_servers = {{{"stun:x"}, "u", ""}};
  want.ice_ttl = 30;
  want.ids = {"1"};
  want.devices = {{"2", true}};
  // Comparing whole records also shows that members missing from the frame keep their defaults.
  EXPECT_EQ(*m, want);
}

TEST(MessageTest, RoundTrips) {
  Message m;
  m.type = "hello";
  m.public_key = "key";
  m.signature = "sig";
  m.role = "host";
  m.name = "Bureau <1>";
  m.version = 1;
  m.ice_servers = {{{"turn:x"}, "1:2", "c"}};
  // Already compact and free of characters to escape; otherwise the decoded payload would differ
  // from this text and the final comparison would fail.
  m.payload = R"({"kind":"pair_start","n":[1,2]})";
  auto text = m.Encode();
  ASSERT_TRUE(text.ok());
  auto back = Message::Decode(*text);
  ASSERT_TRUE(back.ok()) << back.status().text();
  EXPECT_EQ(*back, m);
}

TEST(MessageTest, RefusesMalformedFrames) {
  // The first two are not JSON and "[1]" is not an object. The others are valid JSON with a wrong
  // type, some inside array elements, whose errors must reach the caller.
  const char* cases[] = {
      "",
      "{",
      "[1]",
      R"({"type":5})",
      R"({"version":"1"})",
      R"({"version":1.5})",
      R"({"ice_servers":{}})",
      R"({"ice_servers":[{"urls":"stun:x"}]})",
      R"({"ice_servers":[{"urls":[1]}]})",
      R"({"ids":[1]})",
      R"({"devices":[{"online":"yes"}]})",
  };
  for (const char* c : cases) EXPECT_FALSE(Message::Decode(c).ok()) << c;
}

TEST(MessageTest, RefusesToEncodeAPayloadThatIsNotJSON) {
  // "1 2" is two values. The blank text is not empty, so it is checked and refused, whereas an
  // empty payload is simply left out.
  for (const char* raw : {"{", "1 2", "nul", "   "}) {
    Message m;
    m.type = "signal";
    m.payload = raw;
    auto text = m.Encode();
    ASSERT_FALSE(text.ok()) << raw;
    EXPECT_EQ(text.status().text(), "protocol: payload is not valid JSON");
  }
}

}  // namespace
}  // namespace kr::protocol
