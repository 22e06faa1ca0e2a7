/*
 * These tests pin the exact bytes the encoder writes and the exact error texts the reader gives.
 * They cover escaping and member order, name matching, type and range checks, and the nesting
 * limit on both of its sides. Most inputs are JSON literals that go through ParseJSON and then a
 * JsonReader, the path that incoming records take.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

namespace kr::base {
namespace {

TEST(JSON, EncodingEscapesLikeEveryPeerAndKeepsMemberOrder) {
  OrderedJson v;
  v["z"] = "<a href=\"x\">&</a>";
  v["a"] = "line\u2028sep\ttab\x01";
  v["m"] = OrderedJson::object();
  EXPECT_EQ(EncodeJSON(v),
            "{\"z\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\","
            "\"a\":\"line\\u2028sep\\ttab\\u0001\",\"m\":{}}");
  EXPECT_EQ(EncodeJSONIndent(v).substr(0, 8), "{\n  \"z\":");
  EXPECT_EQ(EncodeJSONIndent(OrderedJson::object()), "{}");
}

TEST(JSON, ReaderMatchesNamesInAnyCaseAndChecksTypes) {
  // "name_x" must not be taken for "name", and "gone" is null, so its variable has to keep the old
  // text.
  auto v = ParseJSON(R"({"NAME":"pc","name_x":1,"Idle_Minutes":5,"ok":true,"msg":"AAE=",
                         "when":"2025-03-01T11:20:30+01:00","gone":null,"unknown":[1]})");
  ASSERT_TRUE(v.ok());
  std::string name = "keep", bytes;
  std::optional<int> idle;
  bool ok = false;
  std::optional<Time> when;
  std::string gone = "unchanged";
  JsonReader r(*v);
  r.Str("name", name).OptInt("idle_minutes", idle).Bool("ok", ok).Bytes("msg", bytes);
  r.OptTime("when", when).Str("gone", gone);
  ASSERT_TRUE(r.status().ok()) << r.status().text();
  EXPECT_EQ(name, "pc");
  EXPECT_EQ(idle, 5);
  EXPECT_TRUE(ok);
  EXPECT_EQ(bytes, std::string("\x00\x01", 2));
  // 11:20:30 at an offset of +01:00 is 10:20:30 in UTC.
  EXPECT_EQ(FormatRFC3339(*when), "2025-03-01T10:20:30Z");
  EXPECT_EQ(gone, "unchanged");
}

TEST(JSON, ExactNameWinsOverOtherCase) {
  // "Name" sorts before "name", so a search that ignored case from the start would return "a".
  auto v = ParseJSON(R"({"Name":"a","name":"b"})");
  std::string name;
  JsonReader(*v).Str("name", name);
  EXPECT_EQ(name, "b");
}

TEST(JSON, ReaderErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"name":5})", "json: cannot unmarshal number into member \"name\" of type string"},
      {R"({"n":"5"})", "json: cannot unmarshal string into member \"n\" of type int"},
      {R"({"n":1.5})", "json: cannot unmarshal number 1.5 into member \"n\" of type int"},
      {R"({"n":4294967296})",
       "json: cannot unmarshal number 4294967296 into member \"n\" of type int"},
      {R"([1])", "json: cannot unmarshal array into object"},
  };
  for (auto& [text, want] : cases) {
    std::string name;
    int n = 0;
    // The parse result is a temporary that ends with this statement; the reader can go on because
    // it holds a copy.
    JsonReader r(*ParseJSON(text));
    r.Str("name", name).Int("n", n);
    EXPECT_EQ(r.status().text(), want) << text;
  }
  std::string b;
  // "AAE" lacks the "=" that would fill its group of four, so it is refused.
  EXPECT_FALSE(JsonReader(*ParseJSON(R"({"b":"AAE"})")).Bytes("b", b).status().ok());
}

TEST(JSON, ParseErrorIsPrefixed) {
  auto r = ParseJSON("{\"a\":");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().text().rfind("json: ", 0), 0u) << r.status().text();
}

TEST(JSON, NestingDeeperThanOurRecordsIsRefused) {
  const auto nested = [](int depth) {
    // The object is one level and the arrays are depth - 1 more, so nested(256) has 255 arrays and
    // just passes.
    return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  const std::string too_deep = "json: nested deeper than 256 levels";
  struct Case {
    std::string text;
    std::string want;  // the error, empty when it parses
  } cases[] = {
      {nested(kMaxJsonDepth), ""},
      {nested(kMaxJsonDepth + 1), too_deep},
      // What a hostile peer sent: 100,000 levels, closed or not; a reader copying it used to
      // recurse once per level until the stack ran out.
      {nested(100'000), too_deep},
      {std::string(100'000, '['), too_deep},
      // Brackets in strings are text, escaped quotes included.
      {R"({"t":"clip","text":")" + std::string(1000, '[') + R"(\"{{{"})", ""},
  };
  for (const Case& c : cases) {
    auto v = ParseJSON(c.text);
    if (c.want.empty()) {
      ASSERT_TRUE(v.ok()) << v.status().text();
      // Copying recurses once per level, so this shows that the deepest accepted value can be
      // copied.
      const JsonReader copied(*v);  // keeps its own copy
      EXPECT_TRUE(copied.status().ok());
    } else {
      EXPECT_EQ(v.status().text(), c.want) << c.text.substr(0, 40);
    }
  }
}

}  // namespace
}  // namespace kr::base
