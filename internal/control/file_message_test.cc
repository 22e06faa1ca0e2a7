/*
 * Checks file records in both directions: exact text on output, loose matching of names but strict
 * types on input. The first test takes each record through the encoder and then the decoder; the
 * second gives the decoder hand-written text.
 */
#include "internal/control/file_message.h"

#include <gtest/gtest.h>

namespace kr::control {
namespace {

TEST(FileMsgTest, EncodesMembersInOrderAndLeavesOutEmptyOnes) {
  const std::string id(64, 'a');
  const std::pair<FileMsg, std::string> cases[] = {
      {{.t = "start", .id = id, .name = "a<b>&c.txt", .size = 5000},
       R"({"t":"start","id":")" + id + R"(","name":"a\u003cb\u003e\u0026c.txt","size":5000})"},
      {{.t = "ready", .id = id}, R"({"t":"ready","id":")" + id + R"("})"},
      {{.t = "ready", .id = id, .offset = 1000},
       R"({"t":"ready","id":")" + id + R"(","offset":1000})"},
      {{.t = "done", .id = id, .name = "report (3).pdf"},
       R"({"t":"done","id":")" + id + R"(","name":"report (3).pdf"})"},
      {{.t = "error", .reason = "not_allowed"}, R"({"t":"error","id":"","reason":"not_allowed"})"},
      {{.t = "cancel"}, R"({"t":"cancel","id":""})"},
  };
  for (const auto& [msg, json] : cases) {
    EXPECT_EQ(EncodeFileMsg(msg), json);
    auto back = DecodeFileMsg(json);
    ASSERT_TRUE(back.ok()) << json;
    EXPECT_EQ(*back, msg) << json;
  }
}

TEST(FileMsgTest, DecodingIgnoresLetterCaseAndUnknownMembersAndRejectsWrongTypes) {
  auto m = DecodeFileMsg(R"({"T":"start","ID":"x","Name":"n","SIZE":7,"Offset":3,"extra":[1]})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, (FileMsg{.t = "start", .id = "x", .name = "n", .size = 7, .offset = 3}));
  // A size of "7" in quotes or 1.5 must fail: numbers are neither converted from strings nor
  // rounded.
  for (const char* bad : {"", "not json", "null", "[1]", "\"start\"", R"({"t":"start","size":"7"})",
                          R"({"t":"start","size":1.5})", R"({"t":1})"}) {
    EXPECT_FALSE(DecodeFileMsg(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace kr::control
