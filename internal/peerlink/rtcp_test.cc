/*
 * Checks the RTCP walker and ReportedSources against compound packets built by hand. Packet turns
 * a list of 32-bit words into one RTCP packet, Join strings packets together, and Walk flattens
 * what the walker yields into Seen values that compare and print. Both tests are tables: each case
 * names its input and the full expected result, so order and number of results are checked along
 * with the values.
 */
#include "internal/peerlink/rtcp.h"

#include <gtest/gtest.h>

#include "internal/base/big_endian.h"

namespace kr::peerlink {
namespace {

using Bytes = std::vector<uint8_t>;

// One RTCP packet: header (count/format, type, length) and then the 32-bit words given.
Bytes Packet(uint8_t count, uint8_t type, const std::vector<uint32_t>& words) {
  // 0x80 is version 2 with the padding bit clear. The count must stay below 32 to leave those bits
  // alone, and the words below 256, as only the low length byte is filled. The header is not
  // counted, so 13 words give length 13 and a packet of 56 bytes.
  Bytes b{static_cast<uint8_t>(0x80 | count), type, 0, static_cast<uint8_t>(words.size())};
  for (uint32_t w : words) base::AppendU32(b, w);
  return b;
}

// A report block about `ssrc`: six words, the first being the source.
std::vector<uint32_t> Block(uint32_t ssrc) { return {ssrc, 0x1a000000, 7, 0, 0, 0}; }

// A receiver report's words: its sender, then blocks about 0xa1 and 0xa2.
std::vector<uint32_t> ReceiverReportWords() {
  // One sender word and two blocks of six make 13 words, the 52-byte body that the walker cases
  // expect.
  std::vector<uint32_t> words = {0x5e4d};
  for (uint32_t ssrc : {0xa1u, 0xa2u}) {
    auto b = Block(ssrc);
    words.insert(words.end(), b.begin(), b.end());
  }
  return words;
}

// A sender report's words: its sender and sender info, then a block about 0xb1.
std::vector<uint32_t> SenderReportWords() {
  // The five words after the sender stand for the 20 bytes of sender info. With the block that
  // makes 12 words, a 48-byte body.
  std::vector<uint32_t> words = {0x5e4d, 1, 2, 3, 4, 5};
  auto b = Block(0xb1);
  words.insert(words.end(), b.begin(), b.end());
  return words;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// What the walker shows of one packet.
struct Seen {
  uint8_t type, count;
  size_t body;
  // None differs from a media SSRC of 0, which the full intra request case expects.
  std::optional<uint32_t> media;
  size_t blocks;  // whole reception report blocks
  size_t fci;
  // Lets EXPECT_EQ compare whole vectors of packets.
  bool operator==(const Seen&) const = default;
};

// GoogleTest prints failed comparisons with this. The int casts matter, as a uint8_t would be
// streamed as a character.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{type " << int(s.type) << " count " << int(s.count) << " body " << s.body
            << " media " << (s.media ? std::to_string(*s.media) : "none") << " blocks " << s.blocks
            << " fci " << s.fci << "}";
}

std::vector<Seen> Walk(std::span<const uint8_t> compound) {
  std::vector<Seen> out;
  for (RtcpWalker walker(compound); auto p = walker.Next();) {
    // Every accessor is asked on every packet whatever its type, so the cases also show that
    // report accessors give nothing for feedback, and the other way round.
    out.push_back({p->type, p->count, p->body.size(), p->MediaSsrc(),
                   p->ReportBlocks().size() / kRtcpReportBlockSize, p->Fci().size()});
  }
  return out;
}

TEST(RtcpWalker, ShowsEachPacketOfACompoundUntilOneCannotBeRead) {
  const std::vector<uint32_t> rr = ReceiverReportWords(), sr = SenderReportWords();
  // Type 202 has no accessor of its own: the walker must still show it, with its 8-byte body and
  // nothing else.
  const Bytes sdes = Packet(1, 202, {0x5e4d, 0x01000000});
  const Bytes pli = Packet(1, 206, {0x5e4d, 0xc1});
  const Bytes rr2 = Packet(2, 201, rr);
  struct Case {
    const char* what;
    Bytes compound;
    std::vector<Seen> want;
  };
  for (const Case& c : {
           Case{"receiver report, then SDES",
                Join({rr2, sdes}),
                {{201, 2, 52, {}, 2, 0}, {202, 1, 8, {}, 0, 0}}},
           Case{"sender report", Packet(1, 200, sr), {{200, 1, 48, {}, 1, 0}}},
           Case{"sender report too short for its sender info",
                Packet(1, 200, {0x5e4d}),
                {{200, 1, 4, {}, 0, 0}}},
           Case{"more blocks announced than held", Packet(3, 201, rr), {{201, 3, 52, {}, 2, 0}}},
           Case{"fewer blocks announced than held", Packet(1, 201, rr), {{201, 1, 52, {}, 1, 0}}},
           Case{"picture loss", pli, {{206, 1, 8, 0xc1, 0, 0}}},
           Case{"full intra request",
                Packet(4, 206, {0x5e4d, 0, 0xd1, 0x01000000, 0xd2, 0x02000000}),
                {{206, 4, 24, 0, 0, 16}}},
           Case{"generic NACK",
                Packet(1, 205, {0x5e4d, 0xe1, 0x00050000}),
                {{205, 1, 12, 0xe1, 0, 4}}},
           Case{"feedback too short for its media source",
                Packet(1, 206, {0x5e4d}),
                {{206, 1, 4, {}, 0, 0}}},
           Case{"header only", Packet(0, 201, {}), {{201, 0, 0, {}, 0, 0}}},
           Case{"not version 2 ends the walk",
                Join({pli, Bytes{0x40, 206, 0, 0}, rr2}),
                {{206, 1, 8, 0xc1, 0, 0}}},
           Case{"a length past the data ends the walk",
                [&] {
                  Bytes c = Join({pli, rr2});
                  // The second packet announces 56 bytes and now has 55, so only the picture loss
                  // before it is seen.
                  c.pop_back();
                  return c;
                }(),
                {{206, 1, 8, 0xc1, 0, 0}}},
           Case{"bytes too few for a header end the walk",
                Join({pli, Bytes{0x80, 201}}),
                {{206, 1, 8, 0xc1, 0, 0}}},
           Case{"nothing", {}, {}},
       }) {
    // The case's name is printed on failure, as all cases share this line.
    EXPECT_EQ(Walk(c.compound), c.want) << c.what;
  }
}

// Compares vectors, so the order of first appearance counts too. In the repeat case 0xa2 is named
// by a report block and again by a picture loss, and must come out once, in its first place.
TEST(Rtcp, SourcesNamedByReportsAndFeedback) {
  const std::vector<uint32_t> rr = ReceiverReportWords(), sr = SenderReportWords();
  const Bytes sdes = Packet(1, 202, {0x5e4d, 0x01000000});
  struct Case {
    const char* what;
    Bytes compound;
    std::vector<uint32_t> want;
  };
  for (const Case& c : {
           Case{"receiver report", Join({Packet(2, 201, rr), sdes}), {0xa1, 0xa2}},
           Case{"empty receiver report", Join({Packet(0, 201, {0x5e4d}), sdes}), {}},
           Case{"sender report", Packet(1, 200, sr), {0xb1}},
           Case{"picture loss",
                Join({Packet(0, 201, {0x5e4d}), Packet(1, 206, {0x5e4d, 0xc1})}),
                {0xc1}},
           Case{"full intra request",
                Packet(4, 206, {0x5e4d, 0, 0xd1, 0x01000000, 0xd2, 0x02000000}),
                {0xd1, 0xd2}},
           Case{"generic NACK", Packet(1, 205, {0x5e4d, 0xe1, 0x00050000}), {0xe1}},
           Case{"repeats once",
                Join({Packet(2, 201, rr), Packet(1, 206, {0x5e4d, 0xa2})}),
                {0xa1, 0xa2}},
           Case{"truncated packet ends reading",
                [&] {
                  Bytes c = Join({Packet(1, 206, {0x5e4d, 0xc1}), Packet(1, 206, {0x5e4d, 0xc2})});
                  // Each packet is 12 bytes, so the second is left with 11. The two name different
                  // sources, so a result with 0xc2 in it would show that the cut packet was read.
                  c.pop_back();
                  return c;
                }(),
                {0xc1}},
           Case{"not version 2", Bytes{0x40, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2}, {}},
           Case{"feedback too short", Packet(1, 206, {0x5e4d}), {}},
           Case{"nothing", {}, {}},
       }) {
    EXPECT_EQ(ReportedSources(c.compound), c.want) << c.what;
  }
}

}  // namespace
}  // namespace kr::peerlink
