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
  Bytes b{static_cast<uint8_t>(0x80 | count), type, 0, static_cast<uint8_t>(body.size() / 4)};
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// A reception report block whose fraction lost is lost/256.
Bytes Block(uint8_t lost) {
  Bytes b;
  AppendU32(b, 0x11223344);                     // source
  b.insert(b.end(), {lost, 0, 0, 7});           // fraction lost, cumulative lost
  for (int i = 0; i < 4; ++i) AppendU32(b, 0);  // highest seq, jitter, LSR, DLSR
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

Bytes Ssrc(int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) AppendU32(b, 0xa0a0a0a0 + i);
  return b;
}

const Bytes kRR = Packet(2, 201, Cat({Ssrc(1), Block(25), Block(128)}));
const Bytes kSR = Packet(1, 200, Cat({Ssrc(1), Bytes(20, 0), Block(64)}));
const Bytes kPLI = Packet(1, 206, Ssrc(2));
const Bytes kFIR = Packet(4, 206, Cat({Ssrc(2), Ssrc(2)}));

TEST(RtcpTest, ParsesReportsAndKeyframeRequests) {
  auto set = [](Bytes b, size_t i, uint8_t v) {
    b[i] = v;
    return b;
  };
  auto cut = [](Bytes b, size_t n) {
    b.resize(n);
    return b;
  };
  struct Case {
    const char* name;
    Bytes data;
    RtcpFeedback want;
  } cases[] = {
      {"receiver report with two blocks", kRR, {{25 / 256.0, 128 / 256.0}, false}},
      {"receiver report without blocks", Packet(0, 201, Ssrc(1)), {{}, false}},
      {"sender report block", kSR, {{64 / 256.0}, false}},
      {"PLI", kPLI, {{}, true}},
      {"FIR", kFIR, {{}, true}},
      {"compound SR, RR, PLI", Cat({kSR, kRR, kPLI}), {{0.25, 25 / 256.0, 0.5}, true}},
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
  for (const auto& c : cases) EXPECT_EQ(ParseRTCP(c.data), c.want) << c.name;
}

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(RtcpTest, ReadRTCPReportsLossAndRequestsKeyframesUntilTheTrackCloses) {
  base::FakeClock clock;
  auto producer = std::make_shared<testing::TestProducer>(clock);
  auto video = NewVideo(producer, 640, 480, nullptr, clock);
  ASSERT_TRUE(video.ok());
  auto track = (*video)->Track();

  std::vector<double> losses;
  std::thread reader([&] {
    ReadRTCP(base::Context::Background(), *track, video->get(),
             [&](double x) { losses.push_back(x); });
  });
  track->DeliverRTCP(Str(kRR));
  track->DeliverRTCP(Str(kPLI));
  track->DeliverRTCP("junk");
  track->DeliverRTCP(Str(kFIR));  // merges with the pending request
  track->Close();
  reader.join();
  EXPECT_EQ(losses, (std::vector<double>{25 / 256.0, 0.5}));

  // One pending request reaches the producer once the video runs.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread run([&, ctx = ctx] { EXPECT_TRUE((*video)->Run(ctx).ok()); });
  ASSERT_TRUE(producer->keyframes.Recv(ctx).ok());
  cancel();
  run.join();
  EXPECT_EQ(producer->keyframes.Size(), 0u);
}

TEST(RtcpTest, ReadRTCPWithoutVideoOrLossOnlyDrains) {
  auto track = peerlink::Track::Audio();
  track->DeliverRTCP(Str(Cat({kRR, kPLI})));
  track->Close();
  ReadRTCP(base::Context::Background(), *track, nullptr, nullptr);  // returns once drained
  auto more = track->ReadRTCP(base::Context::Background());
  EXPECT_EQ(more.status().code(), base::Status::Code::kClosed);
}

}  // namespace
}  // namespace kr::media
