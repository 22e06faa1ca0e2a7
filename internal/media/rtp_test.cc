/*
 * Tests ParseRtp and the two setters on packets from the Rtp builder. Valid packets are damaged
 * one property at a time, by changing a byte or cutting the end, so that each case reaches one
 * particular bounds check. The setters are tested by parsing the packet again and comparing the
 * untouched bytes.
 */
#include "internal/media/rtp.h"

#include <gtest/gtest.h>

#include "internal/media/test_util.h"

namespace kr::media {
namespace {

using testing::Bytes;
using testing::Rtp;
using testing::RtpFields;

TEST(RtpTest, ReadsEveryHeaderPart) {
  const Bytes p = Rtp(RtpFields{.seq = 0xabcd,
                                .ts = 0x01020304,
                                .pt = 111,
                                .marker = true,
                                .ssrc = 0xdeadbeef,
                                .csrcs = {1, 2},
                                .extension = {1, 2, 3, 4, 5, 6, 7, 8},
                                .payload = "hello",
                                .padding = 3});
  RtpHeader h;
  ASSERT_TRUE(ParseRtp(p, h));
  EXPECT_TRUE(h.marker);
  EXPECT_EQ(h.payload_type, 111);
  EXPECT_EQ(h.sequence, 0xabcd);
  EXPECT_EQ(h.timestamp, 0x01020304u);
  EXPECT_EQ(h.ssrc, 0xdeadbeefu);
  EXPECT_EQ(h.csrc_count, 2);
  EXPECT_TRUE(h.has_extension);
  // Fixed header, two CSRCs, the extension's own first word and its 8 bytes of data: 32 in all.
  EXPECT_EQ(h.header_size, 12u + 8 + 4 + 8);
  EXPECT_EQ(h.payload_size, 5u);
  EXPECT_EQ(h.padding_size, 3u);
}

TEST(RtpTest, AcceptsOnlyWholeVersionTwoPackets) {
  const Bytes plain = Rtp(1, 2);
  // Works on a copy, so one base packet serves many cases.
  auto with = [](Bytes b, size_t i, uint8_t v) {
    b[i] = v;
    return b;
  };
  auto cut = [](Bytes b, size_t n) {
    b.resize(n);
    return b;
  };
  // 20 bytes, with the low byte of the extension length at offset 15. Setting that to 2 announces
  // 24 bytes, and the packet must be refused.
  const Bytes ext = Rtp(RtpFields{.extension = {1, 2, 3, 4}, .payload = ""});
  // Four bytes follow the header, so a padding count of 4 is still valid and leaves an empty
  // payload, while 5 would reach into the header.
  const Bytes padded = Rtp(RtpFields{.payload = "ab", .padding = 2});
  struct Case {
    const char* name;
    Bytes packet;
    bool ok;
  } cases[] = {
      {"plain", plain, true},
      {"header only", Rtp(RtpFields{.payload = ""}), true},
      {"empty", {}, false},
      {"11 bytes", cut(plain, 11), false},
      {"version 1", with(plain, 0, 0x40), false},
      {"version 3", with(plain, 0, 0xc0), false},
      {"csrc list past the end", with(cut(plain, 12), 0, 0x81), false},
      {"csrc list exactly", Rtp(RtpFields{.csrcs = {7}, .payload = ""}), true},
      {"extension header cut", with(cut(plain, 14), 0, 0x90), false},
      {"extension exactly", ext, true},
      {"extension longer than packet", with(ext, 15, 2), false},
      {"extension cut", cut(ext, ext.size() - 1), false},
      {"padding", padded, true},
      {"padding count 0", with(padded, padded.size() - 1, 0), false},
      {"padding eats the payload", with(padded, padded.size() - 1, 4), true},
      {"padding past the payload", with(padded, padded.size() - 1, 5), false},
      {"padding bit on header only", with(cut(plain, 12), 0, 0xa0), false},
  };
  for (const auto& c : cases) {
    RtpHeader h;
    EXPECT_EQ(ParseRtp(c.packet, h), c.ok) << c.name;
    // The header is undefined after a refusal, so the sizes are compared only for accepted
    // packets; together they must cover every byte.
    if (c.ok) {
      EXPECT_EQ(h.header_size + h.payload_size + h.padding_size, c.packet.size()) << c.name;
    }
  }
}

TEST(RtpTest, RewritesSequenceAndTimestampOnly) {
  const Bytes orig = Rtp(RtpFields{.seq = 1, .ts = 2, .marker = true, .csrcs = {9}});
  Bytes p = orig;
  SetRtpSequence(p, 0xfedc);
  SetRtpTimestamp(p, 0x89abcdef);
  RtpHeader h;
  ASSERT_TRUE(ParseRtp(p, h));
  EXPECT_EQ(h.sequence, 0xfedc);
  EXPECT_EQ(h.timestamp, 0x89abcdefu);
  for (size_t i = 0; i < p.size(); ++i) {
    // Bytes 2 to 3 hold the sequence number and 4 to 7 the timestamp; the rest, marker and CSRC
    // included, must be unchanged.
    if (i < 2 || i >= 8) {
      EXPECT_EQ(p[i], orig[i]) << i;
    }
  }
}

}  // namespace
}  // namespace kr::media
