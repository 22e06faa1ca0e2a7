/*
 * Checks ParseRTCP on hand-built packets and ReadRTCP on a track that the test feeds. The builders
 * nest: report blocks and SSRC words are joined into a body, which gets a header with a matching
 * length, and the resulting sample packets serve the parsing and the reading tests alike. Reading
 * ends when the track is closed, so each reading test delivers its packets first and closes the
 * track after them.
 */
#include "internal/media/rtcp.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "internal/base/big_endian.h"
#include "internal/base/clock.h"
#include "internal/media/feeder.h"
#include "internal/media/test_util.h"

namespace kr::media {
namespace {

using base::AppendU32;
using testing::Bytes;

// One RTCP packet: header with count and type, then body (whole words), length filled in.
Bytes Packet(uint8_t count, uint8_t type, const Bytes& body) {
  // RTCP gives the length in 32-bit words minus one. The header is itself one word, so the body's
  // word count is the value: PLI's 8-byte body gives 2. Only the low length byte is filled, which
  // limits a body to 255 words.
  Bytes b{static_cast<uint8_t>(0x80 | count), type, 0, static_cast<uint8_t>(body.size() / 4)};
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

constexpr uint32_t kSource = 0x11223344;

// A reception report block about source with these cumulative counters (lost: 24 bits).
Bytes Block(uint32_t lost, uint32_t highest_seq, uint32_t source = kSource) {
  Bytes b;
  AppendU32(b, source);
  // The mask keeps a negative count out of the fraction byte: 0xfffffe stays in the low 24 bits
  // and reads back as -2.
  AppendU32(b, 0x19000000 | (lost & 0xffffff));  // fraction lost 25/256, cumulative lost
  AppendU32(b, highest_seq);
  for (int i = 0; i < 3; ++i) AppendU32(b, 0);  // jitter, LSR, DLSR
  return b;
}

ReceptionReport Report(int32_t lost, uint32_t highest_seq, uint32_t source = kSource) {
  return {.ssrc = source, .lost = lost, .highest_seq = highest_seq};
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// The words also stand in for body content whose value does not matter, such as the FIR entry.
Bytes Ssrc(int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) AppendU32(b, 0xa0a0a0a0 + i);
  return b;
}

// 56 bytes: header, sender SSRC and two 24-byte blocks, the second about source 5.
const Bytes kRR = Packet(2, 201, Cat({Ssrc(1), Block(7, 70000), Block(0xfffffe, 1, 5)}));
// The 20 zero bytes are the sender info, which lies between the sender's SSRC and the first block.
const Bytes kSR = Packet(1, 200, Cat({Ssrc(1), Bytes(20, 0), Block(64, 0xffffffff)}));
const Bytes kPLI = Packet(1, 206, Ssrc(2));
// The second pair of words takes the place of the 8-byte FIR entry that follows the two SSRCs.
const Bytes kFIR = Packet(4, 206, Cat({Ssrc(2), Ssrc(2)}));

TEST(RtcpTest, ParsesReportsAndKeyframeRequests) {
  // Takes its bytes by value, so the shared samples stay intact. Setting byte 3 of kPLI to 200
  // claims 201 words, 804 bytes, in a packet of 12.
  auto set = [](Bytes b, size_t i, uint8_t v) {
    b[i] = v;
    return b;
  };
  // Dropping one byte of kRR leaves 55 where its header announces 56, so none of its blocks may be
  // reported.
  auto cut = [](Bytes b, size_t n) {
    b.resize(n);
    return b;
  };
  struct Case {
    const char* name;
    Bytes data;
    RtcpFeedback want;
  } cases[] = {
      {"receiver report with two blocks (the second lost less than it received)",
       kRR,
       {{Report(7, 70000), Report(-2, 1, 5)}, false}},
      {"receiver report without blocks", Packet(0, 201, Ssrc(1)), {{}, false}},
      {"sender report block", kSR, {{Report(64, 0xffffffff)}, false}},
      {"PLI", kPLI, {{}, true}},
      {"FIR", kFIR, {{}, true}},
      {"compound SR, RR, PLI",
       Cat({kSR, kRR, kPLI}),
       {{Report(64, 0xffffffff), Report(7, 70000), Report(-2, 1, 5)}, true}},
      {"other feedback (REMB, FMT 15)", Packet(15, 206, Ssrc(3)), {{}, false}},
      {"generic NACK (RTPFB)", Packet(1, 205, Ssrc(3)), {{}, false}},
      {"SDES then PLI", Cat({Packet(1, 202, Ssrc(2)), kPLI}), {{}, true}},
      {"empty", {}, {{}, false}},
      {"garbage", Bytes{0x12, 0x34, 0x56, 0x78, 0x9a}, {{}, false}},
      {"version 1 stops the walk", Cat({set(kPLI, 0, 0x41), kRR}), {{}, false}},
      {"truncated packet stops the walk", Cat({kPLI, cut(kRR, kRR.size() - 1)}), {{}, true}},
      {"length past the data", set(kPLI, 3, 200), {{}, false}},
      {"count larger than the blocks", set(kRR, 0, 0x83), {{}, false}},
      {"count 31 with no blocks", Packet(31, 201, Ssrc(1)), {{}, false}},
      {"sender report too short for its info", Packet(0, 200, Ssrc(3)), {{}, false}},
      {"PLI without media SSRC", Packet(1, 206, Ssrc(1)), {{}, false}},
      {"header only", Packet(1, 201, {}), {{}, false}},
      {"trailing bytes after a packet", Cat({kPLI, Bytes{0x80, 0xc9}}), {{}, true}},
  };
  // Comparing the whole result makes an extra report fail a case just as a missing one does.
  for (const auto& c : cases) EXPECT_EQ(ParseRTCP(c.data), c.want) << c.name;
}

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(RtcpTest, ReadRTCPPassesOnReportsAboutTheTrackAndKeyframeRequestsUntilItCloses) {
  base::FakeClock clock;
  auto producer = std::make_shared<testing::TestProducer>(clock);
  auto video = NewVideo(producer, 640, 480, nullptr, clock);
  ASSERT_TRUE(video.ok());
  auto track = (*video)->Track();
  const uint32_t own = track->ssrc();

  // Needs no lock: only the reader thread appends, and the test looks at it after the join.
  std::vector<ReceptionReport> reports;
  std::thread reader([&] {
    ReadRTCP(base::Context::Background(), *track, video->get(),
             [&](const ReceptionReport& r) { reports.push_back(r); });
  });
  // A bundled master's report names the other tracks' streams too.
  track->DeliverRTCP(
      Str(Packet(2, 201, Cat({Ssrc(1), Block(3, 900, own + 1), Block(4, 800, own)}))));
  // Its blocks name kSource and 5 rather than this track, so the check below expects nothing from
  // them.
  track->DeliverRTCP(Str(kRR));
  track->DeliverRTCP(Str(kPLI));
  // Starts with 0x6a, which is version 1; the reader has to survive it and still take the FIR.
  track->DeliverRTCP("junk");
  track->DeliverRTCP(Str(kFIR));  // merges with the pending request
  // The reader's context never ends, so without this the join would wait forever.
  track->Close();
  reader.join();
  EXPECT_EQ(reports, (std::vector<ReceptionReport>{Report(4, 800, own)}));

  // One pending request reaches the producer once the video runs.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The video starts only after the reader has finished, so both key-frame requests were made
  // before anything could serve them.
  std::thread run([&, ctx = ctx] { EXPECT_TRUE((*video)->Run(ctx).ok()); });
  // Waiting for the request before cancelling keeps Run from being stopped before it has passed
  // the request on.
  ASSERT_TRUE(producer->keyframes.Recv(ctx).ok());
  cancel();
  run.join();
  // Checked after Run has returned, when no further call can come: PLI and FIR together led to
  // one.
  EXPECT_EQ(producer->keyframes.Size(), 0u);
}

TEST(RtcpTest, ReadRTCPWithoutVideoOrLossOnlyDrains) {
  auto track = peerlink::Track::Audio();
  track->DeliverRTCP(Str(Cat({kRR, kPLI})));
  // ReadRTCP runs on this same thread, so the track has to be closed beforehand for the call to
  // return.
  track->Close();
  ReadRTCP(base::Context::Background(), *track, nullptr, nullptr);  // returns once drained
  // Getting kClosed rather than a packet shows that the queued one was consumed.
  auto more = track->ReadRTCP(base::Context::Background());
  EXPECT_EQ(more.status().code(), base::Status::Code::kClosed);
}

}  // namespace
}  // namespace kr::media
