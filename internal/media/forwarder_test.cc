/*
 * Feeds framed RTP streams through a Forwarder and checks the packets it hands to its write
 * function and the status each call ends with. The fixture keeps one forwarder for a whole test,
 * so successive Forward calls act as successive producers on one track, and clock_ sets the pause
 * between them. Each call gets a new pipe, filled by a second thread that is joined before the
 * call returns. The last test puts a real track in place of the recording function.
 */
#include "internal/media/forwarder.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/media/test_util.h"
#include "internal/peerlink/track.h"

namespace kr::media {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::Frame;
using testing::Frames;
using testing::HeaderOf;
using testing::Rtp;
using testing::RtpFields;
using testing::SeqTs;

// A forwarder on a fake steady time whose written packets the test reads.
class ForwarderTest : public ::testing::Test {
 protected:
  // Forwards one stream carrying bytes, written by another task through a synchronous pipe.
  base::Status Forward(const Bytes& bytes) {
    auto [r, w] = base::MakePipe();
    std::thread writer([&bytes, w = w] {
      (void)w->Write(bytes);
      // Ends the stream for the reader; without it Forward would go on waiting for the next length
      // prefix.
      w->Close();
    });
    base::Status st = fw_.Forward(*r);
    r->Close();  // releases the writer when forwarding stopped early
    writer.join();
    return st;
  }

  std::vector<SeqTs> Headers() {
    std::vector<SeqTs> out;
    for (const Bytes& p : written_) out.push_back(HeaderOf(p));
    return out;
  }

  // These three come before fw_ because members are initialised in declaration order and fw_ takes
  // its time source from clock_.
  base::FakeClock clock_;
  std::vector<Bytes> written_;
  base::Status write_result_;
  Forwarder fw_{90000.0,
                [this](std::span<const uint8_t> p) {
                  // Copied because the span points into the buffer that Forward reuses for the
                  // next packet. It is recorded before the result is returned, so a refused packet
                  // shows up in Headers() too.
                  written_.emplace_back(p.begin(), p.end());
                  return write_result_;
                },
                testing::SteadyTimeOf(clock_)};
};

// The offset is 0 - 5000 modulo 2^32, so 5000 becomes 0 and 8000 becomes 3000.
TEST_F(ForwarderTest, FirstPacketOfATrackGetsSequenceAndTimestampZero) {
  EXPECT_EQ(Forward(Frames({Rtp(1000, 5000), Rtp(1001, 8000), Rtp(1002, 8000)})).text(), "EOF");
  EXPECT_EQ(Headers(), (std::vector<SeqTs>{{0, 0}, {1, 3000}, {2, 3000}}));
}

TEST_F(ForwarderTest, NextStreamStartsOneTickPlusElapsedTimeLater) {
  ASSERT_EQ(Forward(Frames({Rtp(7, 1000), Rtp(8, 4000)})).text(), "EOF");
  clock_.Advance(2s);
  ASSERT_EQ(Forward(Frames({Rtp(500, 50000), Rtp(501, 53000)})).text(), "EOF");
  // 3000 + 2 s × 90 kHz + 1, then the new stream's own spacing.
  EXPECT_EQ(Headers(), (std::vector<SeqTs>{{0, 0}, {1, 3000}, {2, 183001}, {3, 186001}}));
}

// 0.99 ticks count as 0, so the second stream starts at 0 + 0 + 1 = 1; 2.07 ticks count as 2, so
// the third starts at 1 + 2 + 1 = 4.
TEST_F(ForwarderTest, SubTickElapsedTimeIsTruncated) {
  ASSERT_EQ(Forward(Frames({Rtp(0, 0)})).text(), "EOF");
  clock_.Advance(std::chrono::microseconds(11));  // 0.99 ticks
  ASSERT_EQ(Forward(Frames({Rtp(0, 0)})).text(), "EOF");
  clock_.Advance(std::chrono::microseconds(23));  // 2.07 ticks
  ASSERT_EQ(Forward(Frames({Rtp(0, 0)})).text(), "EOF");
  EXPECT_EQ(Headers(), (std::vector<SeqTs>{{0, 0}, {1, 1}, {2, 4}}));
}

// The elapsed -10 s is raised to 0, which leaves only the one extra tick: 9000 + 0 + 1 = 9001.
TEST_F(ForwarderTest, TimeGoingBackNeverMovesTimestampsBack) {
  ASSERT_EQ(Forward(Frames({Rtp(0, 0), Rtp(1, 9000)})).text(), "EOF");
  clock_.Advance(-10s);
  ASSERT_EQ(Forward(Frames({Rtp(0, 77)})).text(), "EOF");
  EXPECT_EQ(Headers(), (std::vector<SeqTs>{{0, 0}, {1, 9000}, {2, 9001}}));
}

TEST_F(ForwarderTest, TimestampsWrapModulo32Bits) {
  // The producer's own clock wraps inside a stream.
  ASSERT_EQ(Forward(Frames({Rtp(0, 0xffffff00), Rtp(1, 0x100)})).text(), "EOF");
  // The track's clock wraps at a restart and later within the stream.
  ASSERT_EQ(Forward(Frames({Rtp(0, 0), Rtp(1, 0xfffffdfe), Rtp(2, 0xfffffe00)})).text(), "EOF");
  // The track stands at 0x1 here, so this stream starts at 0x2 and its second packet, 0x10 later,
  // gets 0x12.
  ASSERT_EQ(Forward(Frames({Rtp(0, 5), Rtp(1, 0x15)})).text(), "EOF");
  EXPECT_EQ(Headers(),
            (std::vector<SeqTs>{
                {0, 0}, {1, 0x200}, {2, 0x201}, {3, 0xffffffff}, {4, 0x1}, {5, 0x2}, {6, 0x12}}));
}

TEST_F(ForwarderTest, SequenceNumbersWrapWithoutABreak) {
  Bytes bytes;
  // Two more than the 65536 values of the 16-bit field, so numbers 0 and 1 come round again.
  const int n = 65538;
  for (int i = 0; i < n; ++i) {
    // Incoming numbers go up in steps of 7, so a forwarder that passed them through would fail at
    // the second packet.
    Bytes f = Frame(Rtp(static_cast<uint16_t>(i * 7), 0));
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  ASSERT_EQ(Forward(bytes).text(), "EOF");
  ASSERT_EQ(written_.size(), size_t{n});
  for (int i = 0; i < n; ++i) ASSERT_EQ(HeaderOf(written_[i]).seq, i % 65536) << i;
}

TEST_F(ForwarderTest, PassesEverythingButSequenceAndTimestampUnchanged) {
  const Bytes in = Rtp(RtpFields{.seq = 99,
                                 .ts = 1234,
                                 .pt = 111,
                                 .marker = true,
                                 .ssrc = 0xcafef00d,
                                 .csrcs = {5, 6},
                                 .extension = {1, 2, 3, 4},
                                 .payload = std::string(1000, 'x'),
                                 .padding = 4});
  // With its 12-byte header this packet has 65535 bytes, the most a 16-bit length prefix can
  // announce.
  Bytes largest = Rtp(RtpFields{.seq = 100, .ts = 1234, .payload = std::string(65535 - 12, 'y')});
  ASSERT_EQ(Forward(Frames({in, largest})).text(), "EOF");
  ASSERT_EQ(written_.size(), 2u);
  Bytes want = in;
  SetRtpSequence(want, 0);
  SetRtpTimestamp(want, 0);
  EXPECT_EQ(written_[0], want);
  SetRtpSequence(largest, 1);
  SetRtpTimestamp(largest, 0);
  EXPECT_EQ(written_[1], largest);
}

// A skipped packet uses no sequence number and does not fix the offset: the first valid packet, at
// 400, becomes 0, and 500 becomes 100.
TEST_F(ForwarderTest, SkipsEmptyAndUnparsablePackets) {
  Bytes version1 = Rtp(3, 3);
  version1[0] = 0x40;
  const Bytes stream = Frames({{}, version1, Bytes{0x80, 1, 2}, Rtp(4, 400), {}, Rtp(5, 500)});
  ASSERT_EQ(Forward(stream).text(), "EOF");
  EXPECT_EQ(Headers(), (std::vector<SeqTs>{{0, 0}, {1, 100}}));
}

TEST_F(ForwarderTest, StreamEndings) {
  const Bytes one = Frame(Rtp(1, 1));
  struct Case {
    const char* name;
    Bytes bytes;
    const char* want;
    size_t written;
  } cases[] = {
      {"empty stream", {}, "EOF", 0},
      {"one length byte", {0x00}, "unexpected EOF", 0},
      {"short packet", {0x00, 0x10, 0x80, 0x60}, "unexpected EOF", 0},
      {"length but no packet", {0x00, 0x10}, "unexpected EOF", 0},
      {"whole frame then one byte", Frames({Rtp(1, 1)}), "EOF", 1},
  };
  // The extra byte is half of a next length prefix, so the frame before it is still written but
  // the ending is no longer clean.
  cases[4].bytes.push_back(0x00);
  cases[4].want = "unexpected EOF";
  for (const auto& c : cases) {
    written_.clear();
    const base::Status st = Forward(c.bytes);
    // Both endings share this code; only the text tells a clean end from a cut frame.
    EXPECT_EQ(st.code(), base::Status::Code::kEndOfStream) << c.name;
    EXPECT_EQ(st.text(), c.want) << c.name;
    EXPECT_EQ(written_.size(), c.written) << c.name;
  }
}

TEST_F(ForwarderTest, StreamErrorEndsTheCall) {
  auto [r, w] = base::MakePipe();
  std::thread writer([w = w] {
    (void)w->Write(Frames({Rtp(1, 1)}));
    // Closing with an error, even between two frames, must reach the caller with its own text and
    // not as "EOF".
    w->CloseWithError(base::Status::Error("agent: gone"));
  });
  EXPECT_EQ(fw_.Forward(*r).text(), "agent: gone");
  writer.join();
  EXPECT_EQ(written_.size(), 1u);
}

// The clock stands still, so the second call starts at 10 + 1 = 11. The first packet dropped has 0
// and the second 10, since 20 - 10 = 10.
TEST_F(ForwarderTest, ClosedTrackDropsPacketsOtherWriteErrorsEndTheCall) {
  write_result_ = base::Status::Closed(base::kClosedPipe);
  ASSERT_EQ(Forward(Frames({Rtp(1, 10), Rtp(2, 20)})).text(), "EOF");
  write_result_ = base::Status::Error("appsrc: flushing");
  EXPECT_EQ(Forward(Frames({Rtp(3, 30), Rtp(4, 40)})).text(), "appsrc: flushing");
  // Dropped packets still used their sequence numbers; the failed call stopped at its first.
  EXPECT_EQ(Headers(), (std::vector<SeqTs>{{0, 0}, {1, 10}, {2, 11}}));
}

TEST(ForwarderTrackTest, UnboundTrackIsNotAnErrorAndBoundTrackGetsPackets) {
  base::FakeClock clock;
  auto track = peerlink::Track::Video();
  Forwarder fw(
      90000.0, [&](std::span<const uint8_t> p) { return track->Write(p); },
      testing::SteadyTimeOf(clock));
  auto forward = [&](const Bytes& bytes) {
    auto [r, w] = base::MakePipe();
    std::thread writer([&bytes, w = w] {
      (void)w->Write(bytes);
      w->Close();
    });
    base::Status st = fw.Forward(*r);
    writer.join();
    return st;
  };
  EXPECT_EQ(forward(Frames({Rtp(1, 10)})).text(), "EOF");
  std::vector<Bytes> got;
  track->Bind([&](std::span<const uint8_t> p) {
    got.emplace_back(p.begin(), p.end());
    return base::Status::OK();
  });
  EXPECT_EQ(forward(Frames({Rtp(2, 20)})).text(), "EOF");
  ASSERT_EQ(got.size(), 1u);
  // The packet sent while the track was unbound took sequence number 0 and timestamp 0, so the
  // first one delivered has 1 and 1.
  EXPECT_EQ(HeaderOf(got[0]), (SeqTs{1, 1}));
}

}  // namespace
}  // namespace kr::media
