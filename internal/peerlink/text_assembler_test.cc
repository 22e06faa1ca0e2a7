#include "internal/peerlink/text_assembler.h"

#include <gtest/gtest.h>

namespace kr::peerlink {
namespace {

// A JSON control message of exactly n bytes whose text repeats `unit`.
std::string Json(size_t n, std::string_view unit = "x") {
  const std::string head = R"({"t":"clip","text":")";
  std::string m = head;
  while (m.size() + unit.size() + 2 <= n) m += unit;
  m.append(n - m.size() - 2, 'x');
  return m + "\"}";
}

// Splits `m` as the receiving stack does: pieces of `piece` bytes, the rest last.
std::vector<std::string> Split(const std::string& m, size_t piece) {
  std::vector<std::string> out;
  for (size_t at = 0; at < m.size() || out.empty(); at += piece) out.push_back(m.substr(at, piece));
  return out;
}

TEST(TextAssembler, RebuildsMessagesFromTheirPieces) {
  constexpr size_t kPiece = 66304;  // 64 data chunks of 1036 bytes: what the stack delivers
  struct Case {
    const char* what;
    std::string message;
  };
  for (const Case& c : {
           Case{"small", R"({"t":"ping"})"},
           Case{"empty", ""},
           Case{"just under the point", Json(kPartialDeliveryPoint - 1)},
           Case{"at the point, whole", Json(kPartialDeliveryPoint)},
           Case{"one full piece", Json(kPiece)},
           Case{"last piece longer than the point", Json(kPiece + kPartialDeliveryPoint + 100)},
           Case{"largest clipboard text", Json(262144 + 22)},
           Case{"not JSON, short last piece", std::string(70000, 'x')},
           Case{"largest message", Json(kMaxMessageSize)},
           Case{"brackets and escaped quotes in the text", Json(3 * kPiece, R"(}]\"{)")},
           Case{"escaped backslashes in the text",
                Json(2 * kPiece + kPartialDeliveryPoint, R"(\\)")},
           Case{"array", "[" + std::string(kPiece, ' ') + "1]"},
       }) {
    TextAssembler a;
    std::vector<std::string> got;
    for (const std::string& piece : Split(c.message, kPiece)) {
      if (auto m = a.Add(piece)) got.push_back(*m);
    }
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0], c.message) << c.what;
    // The next message stands on its own.
    EXPECT_EQ(a.Add(R"({"t":"next"})"), R"({"t":"next"})") << c.what;
  }
}

TEST(TextAssembler, APieceOfAtLeast64KiBEndsOnlyAWholeObject) {
  for (const std::string& first : {std::string(R"({"a":"b"} {)"), std::string(R"("text")"),
                                   std::string("}{"), std::string("x")}) {
    TextAssembler a;
    EXPECT_FALSE(a.Add(first + std::string(kPartialDeliveryPoint, ' ')).has_value()) << first;
    EXPECT_TRUE(a.Add("end").has_value()) << first;
  }
}

TEST(TextAssembler, AShortPieceInsideAnObjectDoesNotEndIt) {
  const std::string message = Json(3 * kPartialDeliveryPoint, R"(}"{)");
  TextAssembler a;
  EXPECT_FALSE(a.Add(message.substr(0, 1000)).has_value());
  EXPECT_FALSE(a.Add(message.substr(1000, kPartialDeliveryPoint)).has_value());
  EXPECT_FALSE(a.Add(message.substr(1000 + kPartialDeliveryPoint, 10)).has_value());
  EXPECT_EQ(a.Add(message.substr(1010 + kPartialDeliveryPoint)), message);
}

TEST(TextAssembler, AWholeMessageBetweenThePiecesOfALargerOneIsHandedOnAtOnce) {
  // Seen under load: the first piece of a large text, then a small message, then the rest.
  const std::string large = Json(2 * kPartialDeliveryPoint, R"(\"{}\")");
  for (const std::string s : {R"({"t":"move","x":1})", R"({"t":"{}"})"}) {
    TextAssembler a;
    EXPECT_FALSE(a.Add(large.substr(0, 69856)).has_value());
    EXPECT_EQ(a.Add(s), s);
    EXPECT_FALSE(a.Add(large.substr(69856, 40000)).has_value());
    EXPECT_EQ(a.Add(large.substr(69856 + 40000)), large);
  }
  // Pieces cut about braces that sit inside the large text's string stay part of it.
  const size_t brace = large.find("{}", 30);
  for (const size_t start : {brace - 2, brace}) {
    TextAssembler a;
    EXPECT_FALSE(a.Add(large.substr(0, start)).has_value());
    EXPECT_FALSE(a.Add(large.substr(start, brace + 4 - start)).has_value());
    EXPECT_EQ(a.Add(large.substr(brace + 4)), large);
  }
}

TEST(TextAssembler, ABrokenMessageIsDroppedWhenTheNextOneStarts) {
  // A master's truncated JSON (no closing brace) used to hold every later large message back
  // until 2 MiB had piled up: clipboard texts of 70 and 200 KB never arrived.
  constexpr size_t kPiece = 66304;
  for (const std::string& broken : std::vector<std::string>
       {R"({"t":"mm")", R"({"t":"mm","x":0.5)", R"({"b":[1,{}])",
        R"({"t":"x","n":true )", Json(kPiece).substr(0, kPiece - 2) + "\""}) {
    TextAssembler a;
    EXPECT_FALSE(a.Add(broken).has_value()) << broken.substr(0, 40);
    for (const size_t size : {size_t{70'000}, size_t{200'000}}) {
      const std::string clip = Json(size);
      std::vector<std::string> got;
      for (const std::string& piece : Split(clip, kPiece)) {
        if (auto m = a.Add(piece)) got.push_back(*m);
      }
      ASSERT_EQ(got.size(), 1u) << broken.substr(0, 40) << " then " << size;
      EXPECT_EQ(got[0], clip);
    }
  }
}

TEST(TextAssembler, DropsAMessageThatGrowsTooLargeUpToItsLastPiece) {
  constexpr size_t kPiece = 66304;
  for (const std::string& big :
       {Json(kMaxMessageSize + 1000), std::string(kMaxMessageSize + 10, 'x')}) {
    TextAssembler a;
    for (const std::string& piece : Split(big, kPiece)) EXPECT_FALSE(a.Add(piece).has_value());
    EXPECT_EQ(a.Add(R"({"t":"next"})"), R"({"t":"next"})");
  }
}

}  // namespace
}  // namespace kr::peerlink
