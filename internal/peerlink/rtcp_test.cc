#include "internal/peerlink/rtcp.h"

#include <gtest/gtest.h>

#include "internal/base/big_endian.h"

namespace kr::peerlink {
namespace {

using Bytes = std::vector<uint8_t>;

// One RTCP packet: header (count/format, type, length) and then the 32-bit words given.
Bytes Packet(uint8_t count, uint8_t type, const std::vector<uint32_t>& words) {
  Bytes b{static_cast<uint8_t>(0x80 | count), type, 0, static_cast<uint8_t>(words.size())};
  for (uint32_t w : words) base::AppendU32(b, w);
  return b;
}

// A report block about `ssrc`: six words, the first being the source.
std::vector<uint32_t> Block(uint32_t ssrc) { return {ssrc, 0x1a000000, 7, 0, 0, 0}; }

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Rtcp, SourcesNamedByReportsAndFeedback) {
  std::vector<uint32_t> rr = {0x5e4d};  // sender
  for (uint32_t s : {0xa1u, 0xa2u}) {
    auto b = Block(s);
    rr.insert(rr.end(), b.begin(), b.end());
  }
  std::vector<uint32_t> sr = {0x5e4d, 1, 2, 3, 4, 5};  // sender and sender info
  auto b = Block(0xb1);
  sr.insert(sr.end(), b.begin(), b.end());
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
