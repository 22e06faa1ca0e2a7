/*
 * Checks the packets of a Packetizer field by field and feeds them to a Depacketizer to see the
 * access unit come back unchanged. Nal and AnnexB build the input, and Parse holds each packet to
 * kRtpMtu while decoding it. The starting values of a stream are random, so the tests compare
 * packets with one another, not with fixed numbers.
 */
#include "internal/agent/packetizer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "internal/agent/testing/rtp_check.h"

namespace kr::agent {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::RtpPacket;

// The size must be at least 1, for the header byte. Neighbouring body bytes differ by 7 modulo
// 256, so two zeros never meet and the body cannot contain a start code.
Bytes Nal(uint8_t header, size_t size) {
  Bytes nal(size);
  nal[0] = header;
  for (size_t i = 1; i < size; i++) nal[i] = static_cast<uint8_t>(i * 7 + 3);
  return nal;
}

// Uses the four-byte start code that Depacketizer writes, so its result can be compared byte for
// byte.
Bytes AnnexB(const std::vector<Bytes>& nals) {
  Bytes out;
  for (const auto& n : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

std::unique_ptr<Packetizer> New() {
  auto p = Packetizer::Create();
  EXPECT_TRUE(p.ok()) << p.status().text();
  return std::move(*p);
}

std::vector<RtpPacket> Parse(const std::vector<Bytes>& packets) {
  std::vector<RtpPacket> out;
  for (const auto& b : packets) {
    EXPECT_LE(b.size(), kRtpMtu);
    auto p = testing::ParseRtp(b);
    EXPECT_TRUE(p.ok()) << p.status().text();
    if (p.ok()) out.push_back(*p);
  }
  return out;
}

TEST(Packetizer, SizesAroundTheLimit) {
  // 1188 bytes is the largest payload in a 1200-byte packet; a fragment carries 1186 bytes of
  // the unit after its header byte.
  struct Case {
    size_t size;
    // 1 + 2 * 1186 bytes are the header byte and two full fragments; one byte more needs a third.
    // 50000 bytes leave 49999 to send: 42 full fragments and one of 187.
    size_t packets;
  } cases[] = {{1, 1},     {100, 1}, {1188, 1}, {1189, 2}, {1 + 2 * 1186, 2}, {2 + 2 * 1186, 3},
               {50000, 43}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto pk = New();
    const Bytes nal = Nal(0x65, c.size);
    auto packets = Parse(pk->Packetize(AnnexB({nal}), 0));
    ASSERT_EQ(packets.size(), c.packets);
    if (c.packets == 1) {
      EXPECT_EQ(packets[0].payload, nal) << "single NAL unit packet";
    } else {
      for (size_t i = 0; i < packets.size(); i++) {
        const auto& pl = packets[i].payload;
        // Two FU bytes and at least one byte of the unit; the checks below index into the first
        // two.
        ASSERT_GE(pl.size(), 3u);
        // The unit's header 0x65 splits into 0x60 for the indicator and type 5 for the fragment
        // header.
        EXPECT_EQ(pl[0], 0x60 | 28) << "FU indicator keeps F and NRI of the unit";
        EXPECT_EQ(pl[1] & 0x80, i == 0 ? 0x80 : 0) << "start bit, packet " << i;
        EXPECT_EQ(pl[1] & 0x40, i + 1 == packets.size() ? 0x40 : 0) << "end bit, packet " << i;
        EXPECT_EQ(pl[1] & 0x20, 0) << "reserved bit";
        EXPECT_EQ(pl[1] & 0x1F, 5) << "original type";
      }
    }
    testing::Depacketizer d;
    Bytes au;
    for (size_t i = 0; i < packets.size(); i++) {
      EXPECT_EQ(packets[i].marker, i + 1 == packets.size());
      auto r = d.Push(packets[i]);
      ASSERT_TRUE(r.ok()) << r.status().text();
      // Push gives an empty vector until the marker arrives, so au takes only the completed unit.
      if (!r->empty()) au = *r;
    }
    EXPECT_EQ(au, AnnexB({nal}));
  }
}

TEST(Packetizer, AccessUnitSharesOneTimestampAndMarksItsLastPacket) {
  auto pk = New();
  const std::vector<Bytes> nals = {Nal(0x67, 10), Nal(0x68, 4), Nal(0x65, 3000)};
  // Empty units between start codes are skipped.
  Bytes au = AnnexB(nals);
  // This start code is followed at once by the one of the first unit, which leaves an empty unit
  // between them.
  au.insert(au.begin(), {0, 0, 1});
  auto packets = Parse(pk->Packetize(au, 0));
  // The two small units take a packet each; the third has 2999 bytes after its header, cut into
  // 1186, 1186 and 627.
  ASSERT_EQ(packets.size(), 2u + 3u);
  for (size_t i = 0; i < packets.size(); i++) {
    EXPECT_EQ(packets[i].payload_type, kH264PayloadType);
    EXPECT_EQ(packets[i].timestamp, packets[0].timestamp);
    EXPECT_EQ(packets[i].ssrc, pk->ssrc());
    // The cast wraps the expected number too, since a random start may lie just below 65535.
    EXPECT_EQ(packets[i].seq, static_cast<uint16_t>(packets[0].seq + i));
    EXPECT_EQ(packets[i].marker, i + 1 == packets.size()) << i;
  }
  EXPECT_EQ(packets[0].payload, nals[0]);
  EXPECT_EQ(packets[1].payload, nals[1]);
  testing::Depacketizer d;
  Bytes got;
  // Each Push overwrites got, so it ends with the result of the marker packet, the whole access
  // unit.
  for (const auto& p : packets) got = *d.Push(p);
  EXPECT_EQ(got, AnnexB(nals));
}

TEST(Packetizer, TimestampsFollowTheRtpTimeAndSequenceNumbersContinue) {
  auto pk = New();
  const Bytes au = AnnexB({Nal(0x41, 2500)});
  auto first = Parse(pk->Packetize(au, 0));
  auto second = Parse(pk->Packetize(au, 3000));
  // 0xFFFFFFFF is -1 modulo 2^32, so the timestamp must land one below the stream's offset.
  auto wrapped = Parse(pk->Packetize(au, 0xFFFFFFFFu));
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(second[0].timestamp - first[0].timestamp, 3000u);
  EXPECT_EQ(wrapped[0].timestamp, first[0].timestamp - 1) << "offset addition wraps";
  EXPECT_EQ(second[0].seq, static_cast<uint16_t>(first[2].seq + 1));
  EXPECT_EQ(wrapped[0].seq, static_cast<uint16_t>(second[2].seq + 1));
}

TEST(Packetizer, EachStreamDrawsItsOwnRandomValues) {
  auto a = New(), b = New();
  const Bytes au = AnnexB({Nal(0x41, 10)});
  // With an RTP time of 0 the timestamps are the bare offsets, so all three random values can be
  // compared.
  auto pa = Parse(a->Packetize(au, 0)), pb = Parse(b->Packetize(au, 0));
  // Equal SSRC, sequence start and offset by chance: one in 2^80.
  EXPECT_FALSE(pa[0].ssrc == pb[0].ssrc && pa[0].seq == pb[0].seq &&
               pa[0].timestamp == pb[0].timestamp);
}

TEST(Packetizer, NoUnitNoPacket) {
  auto pk = New();
  EXPECT_TRUE(pk->Packetize(Bytes{}, 0).empty());
  // Bytes without a start code hold no unit; below, two start codes enclose nothing.
  EXPECT_TRUE(pk->Packetize(Bytes{0x41, 0x9A}, 0).empty());
  EXPECT_TRUE(pk->Packetize(Bytes{0, 0, 1, 0, 0, 1}, 0).empty());
}

}  // namespace
}  // namespace kr::agent
