/*
 * Drives the video and audio feeders through starts, failures, swaps and key-frame requests on
 * fake clocks, so that waits are checked exactly and no real time is spent on them. The fixture
 * runs a feeder in its own thread; the test plays the producer by writing to the stream that each
 * start hands over, and reads the resulting packets from a channel. Waits must be armed by the
 * feeder before the test advances the clock. Most steps therefore block on a channel or a timer
 * first and check afterwards.
 */
#include "internal/media/feeder.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "internal/media/test_util.h"

namespace kr::media {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::Frames;
using testing::HeaderOf;
using testing::Rtp;
using testing::SeqTs;
using testing::TestProducer;

TEST(NewVideoTest, RefusesAnIncompleteConfig) {
  base::FakeClock clock;
  auto p = std::make_shared<TestProducer>(clock);
  struct Case {
    std::shared_ptr<Producer> producer;
    int w, h;
  } cases[] = {{nullptr, 1280, 720}, {p, 0, 720}, {p, 1280, 0}, {p, -2, 720}, {p, 1280, -1}};
  for (const auto& c : cases) {
    auto v = NewVideo(c.producer, c.w, c.h, nullptr, clock);
    ASSERT_FALSE(v.ok()) << c.w << "x" << c.h;
    EXPECT_EQ(v.status().text(), "media: incomplete video config");
  }
  auto v = NewVideo(p, 1280, 720, nullptr, clock);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)->Size(), std::make_pair(1280, 720));
  EXPECT_EQ((*v)->Track()->codec().id, "screen");
  EXPECT_EQ(NewAudio(p, nullptr, clock)->Track()->codec().id, "sound");
}

// Runs a feeder on a fake clock in a task of its own and watches what reaches its track.
class FeederTest : public ::testing::Test {
 protected:
  // Cancelling comes first because Run otherwise ends only with a third quick failure, and the
  // join would wait for it. A thread that is still joinable when destroyed would end the whole
  // process.
  ~FeederTest() override {
    cancel_();
    if (runner_.joinable()) runner_.join();
  }

  // Starts Run of a feeder (Video or Audio) and binds its track to the test.
  template <class Feeder>
  void Start(Feeder& feeder) {
    // The track is bound before the thread starts, so the first packet cannot be missed. The
    // packets arrive on the feeder's forwarding thread and cross to the test through the channel.
    feeder.Track()->Bind([this](std::span<const uint8_t> p) {
      packets_.TrySend(Bytes(p.begin(), p.end()));
      return base::Status::OK();
    });
    runner_ = std::thread([this, &feeder] { result_.set_value(feeder.Run(ctx_)); });
  }

  TestProducer::Started NextStart(TestProducer& p) {
    auto s = p.started.Recv(ctx_);
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : TestProducer::Started{nullptr, ctx_, {}};
  }

  SeqTs NextPacket() {
    auto p = packets_.Recv(ctx_);
    EXPECT_TRUE(p.ok());
    return p.ok() ? HeaderOf(*p) : SeqTs{};
  }

  // Lets the feeder's restart wait of d run out.
  void PassWait(base::Duration d) {
    // The feeder must have armed its timer before the clock moves. Otherwise its wait would begin
    // at the later time and not run out.
    clock_.WaitForTimer(d);
    clock_.Advance(d);
  }

  // Blocks until Run has returned. A promise gives out its future once, so a test can call this
  // only once.
  base::Status Result() { return result_.get_future().get(); }

  base::FakeClock clock_;
  testing::Log log_;
  LogFunc logf_ = [this](const std::string& s) { log_(s); };
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_ = [] {};
  base::Chan<Bytes> packets_{1024};
  std::promise<base::Status> result_;
  std::thread runner_;

  void SetUp() override { std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background()); }
};

TEST_F(FeederTest, VideoForwardsAndRestartsAStreamThatEnds) {
  auto p = std::make_shared<TestProducer>(clock_);
  auto video = std::move(*NewVideo(p, 640, 480, logf_, clock_, testing::SteadyTimeOf(clock_)));
  Start(*video);
  const base::Time t0 = clock_.Now();

  auto s1 = NextStart(*p);
  ASSERT_TRUE(s1.writer->Write(Frames({Rtp(10, 1000), Rtp(11, 4000)})).ok());
  // The stream's own numbers are rebased: sequence 10 at 1000 becomes 0 at 0, and 11 at 4000
  // becomes 1 at 3000.
  EXPECT_EQ(NextPacket(), (SeqTs{0, 0}));
  EXPECT_EQ(NextPacket(), (SeqTs{1, 3000}));
  s1.writer->Close();

  // A stream that ends after no time counts as a quick failure, even with a plain EOF, so the
  // first wait applies.
  PassWait(300ms);
  auto s2 = NextStart(*p);
  EXPECT_EQ(s2.at, t0 + 300ms);
  EXPECT_TRUE(s1.ctx.Done());  // the ended run cancelled its producer
  ASSERT_TRUE(s2.writer->Write(Frames({Rtp(77, 5), Rtp(78, 3005)})).ok());
  // The new stream's 77 and 5 do not show. The timestamp goes on from 3000 by the pause, 300 ms ×
  // 90 kHz = 27000, plus 1.
  EXPECT_EQ(NextPacket(), (SeqTs{2, 3000 + 27000 + 1}));
  EXPECT_EQ(NextPacket(), (SeqTs{3, 33001}));
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"producer stopped: EOF"});

  cancel_();
  // Run joins its forwarding task before it returns, so after this the producer's context and
  // stream are surely closed.
  EXPECT_TRUE(Result().ok());
  EXPECT_TRUE(s2.ctx.Done());
  EXPECT_EQ(s2.writer->Write(Frames({Rtp(1, 1)})).code(), base::Status::Code::kClosed);
}

TEST_F(FeederTest, ThirdQuickFailureEndsRunAfterWaitsOf300And600ms) {
  auto p = std::make_shared<TestProducer>(clock_);
  p->FailStarts({"agent: no display", "agent: still none", "agent: gave up"});
  auto video = std::move(*NewVideo(p, 640, 480, logf_, clock_));
  const base::Time t0 = clock_.Now();
  Start(*video);

  EXPECT_EQ(NextStart(*p).at, t0);
  PassWait(300ms);
  EXPECT_EQ(NextStart(*p).at, t0 + 300ms);
  PassWait(600ms);
  // The waits add up: 300 ms after the first failure and 600 ms after the second make 900 ms. The
  // third error is returned by Run and not logged, hence two log lines for three failures.
  EXPECT_EQ(NextStart(*p).at, t0 + 900ms);
  EXPECT_EQ(Result().text(), "agent: gave up");
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"producer stopped: agent: no display",
                                                    "producer stopped: agent: still none"}));
}

TEST_F(FeederTest, ALongRunResetsTheFailureCountAndRestartsAtOnce) {
  auto p = std::make_shared<TestProducer>(clock_);
  p->FailStarts({"first", "second"});
  auto video = std::move(*NewVideo(p, 640, 480, logf_, clock_));
  const base::Time t0 = clock_.Now();
  Start(*video);

  NextStart(*p);
  PassWait(300ms);
  NextStart(*p);
  PassWait(600ms);
  auto long_run = NextStart(*p);
  // Exactly 3 s already counts as a long run. The count, at 2 after the two failed starts, goes
  // back to 0 instead of reaching 3.
  clock_.Advance(3s);
  long_run.writer->CloseWithError(base::Status::Error("encoder: died"));
  // Restarted at once (no wait was armed), and the count starts over.
  auto next = NextStart(*p);
  EXPECT_EQ(next.at, t0 + 900ms + 3s);
  // Three more quick ends are now needed: two are logged and waited for, the third becomes Run's
  // result. That makes five log lines for six failures.
  next.writer->Close();
  PassWait(300ms);
  NextStart(*p).writer->Close();
  PassWait(600ms);
  NextStart(*p).writer->Close();
  EXPECT_EQ(Result().text(), "EOF");
  EXPECT_EQ(log_.Lines(),
            (std::vector<std::string>{"producer stopped: first", "producer stopped: second",
                                      "producer stopped: encoder: died", "producer stopped: EOF",
                                      "producer stopped: EOF"}));
}

TEST_F(FeederTest, KeyframeThatCannotBePassedOnRestartsNoEarlierThan1500ms) {
  struct Case {
    base::Duration request_at;
    // A request at 200 ms waits the remaining 1300 ms; at 1500 ms or later nothing remains and the
    // restart is immediate.
    base::Duration restart_at;
  } cases[] = {{200ms, 1500ms}, {1500ms, 1500ms}, {2s, 2s}};
  for (const auto& c : cases) {
    base::FakeClock clock;
    auto p = std::make_shared<TestProducer>(clock);
    auto video = std::move(*NewVideo(p, 640, 480, logf_, clock));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread run([&, ctx = ctx] { EXPECT_TRUE(video->Run(ctx).ok()); });
    const base::Time t0 = clock.Now();
    auto first = p->started.Recv(ctx);
    ASSERT_TRUE(first.ok());

    // A request the producer can pass on keeps the run.
    video->RequestKeyframe();
    // Receiving this shows that the first request has reached the producer, so the change of
    // keyframe_ok below can only affect the second one.
    ASSERT_TRUE(p->keyframes.Recv(ctx).ok());

    clock.Advance(c.request_at);
    p->keyframe_ok = false;
    video->RequestKeyframe();
    ASSERT_TRUE(p->keyframes.Recv(ctx).ok());
    // In the other cases no timer is armed, and waiting for one would hang the test.
    if (c.restart_at > c.request_at) {
      clock.WaitForTimer(c.restart_at - c.request_at);
      clock.Advance(c.restart_at - c.request_at);
    }
    auto second = p->started.Recv(ctx);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->at, t0 + c.restart_at);
    EXPECT_TRUE(first->ctx.Done());
    cancel();
    run.join();
  }
  // A restart for a key frame ends the run with OK, so it neither logs nor counts as a failure.
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(FeederTest, SetProducerSwapsWithoutALogLineAndTheStreamGoesOn) {
  auto a = std::make_shared<TestProducer>(clock_);
  auto b = std::make_shared<TestProducer>(clock_);
  auto video = std::move(*NewVideo(a, 1920, 1080, logf_, clock_, testing::SteadyTimeOf(clock_)));
  Start(*video);

  auto sa = NextStart(*a);
  ASSERT_TRUE(sa.writer->Write(Frames({Rtp(1, 100)})).ok());
  EXPECT_EQ(NextPacket(), (SeqTs{0, 0}));
  clock_.Advance(1s);
  video->SetProducer(b, 1280, 720);
  EXPECT_EQ(video->Size(), std::make_pair(1280, 720));

  auto sb = NextStart(*b);
  // The clock has not moved since the swap, so equal times show that the new producer started
  // without a wait.
  EXPECT_EQ(sb.at, clock_.Now());
  EXPECT_TRUE(sa.ctx.Done());
  EXPECT_EQ(sa.writer->Write(Frames({Rtp(2, 200)})).code(), base::Status::Code::kClosed);
  ASSERT_TRUE(sb.writer->Write(Frames({Rtp(9000, 1)})).ok());
  // One second passed since the last packet: 1 s × 90 kHz = 90000, plus 1. The new stream's own
  // timestamp has no part in it.
  EXPECT_EQ(NextPacket(), (SeqTs{1, 90001}));

  cancel_();
  EXPECT_TRUE(Result().ok());
  EXPECT_TRUE(log_.Lines().empty());
  EXPECT_EQ(a->started.Size(), 0u);  // a was not started again
}

// The pause between two streams is steady time: the system clock being set meanwhile (here it
// goes back 5 s while 2 s pass) does not show in the timestamps.
TEST_F(FeederTest, ThePauseBetweenStreamsIsSteadyTime) {
  // The feeder gets two clocks: clock_ times the runs and restarts, this one the pause in the
  // stream.
  base::FakeClock steady;
  auto p = std::make_shared<TestProducer>(clock_);
  auto video = std::move(*NewVideo(p, 640, 480, logf_, clock_, testing::SteadyTimeOf(steady)));
  Start(*video);

  auto s1 = NextStart(*p);
  ASSERT_TRUE(s1.writer->Write(Frames({Rtp(1, 100)})).ok());
  EXPECT_EQ(NextPacket(), (SeqTs{0, 0}));
  clock_.Advance(-5s);
  steady.Advance(2s);
  video->SetProducer(p, 640, 480);
  auto s2 = NextStart(*p);
  ASSERT_TRUE(s2.writer->Write(Frames({Rtp(9, 7)})).ok());
  // The 2 s of steady time give 2 × 90000 + 1 = 180001.
  EXPECT_EQ(NextPacket(), (SeqTs{1, 180001}));

  cancel_();
  EXPECT_TRUE(Result().ok());
}

TEST_F(FeederTest, VideoWithoutAProducerFails) {
  auto p = std::make_shared<TestProducer>(clock_);
  auto video = std::move(*NewVideo(p, 640, 480, logf_, clock_));
  // NewVideo refuses a null producer, but SetProducer takes one. Each run then fails at once and
  // goes through the same two waits as any quick failure.
  video->SetProducer(nullptr, 640, 480);
  Start(*video);
  PassWait(300ms);
  PassWait(600ms);
  EXPECT_EQ(Result().text(), "media: no producer");
}

TEST_F(FeederTest, AudioKeepsItsStreamUntilItEndsThenStartsTheNewProducer) {
  auto a = std::make_shared<TestProducer>(clock_);
  auto b = std::make_shared<TestProducer>(clock_);
  auto audio = NewAudio(a, logf_, clock_, testing::SteadyTimeOf(clock_));
  Start(*audio);

  auto sa = NextStart(*a);
  ASSERT_TRUE(sa.writer->Write(Frames({Rtp(5, 960)})).ok());
  EXPECT_EQ(NextPacket(), (SeqTs{0, 0}));
  // Audio only replaces the pointer that the next run reads, so b has to wait until a's stream
  // ends.
  audio->SetProducer(b);
  ASSERT_TRUE(sa.writer->Write(Frames({Rtp(6, 1920)})).ok());  // no swap signal: a goes on
  EXPECT_EQ(NextPacket(), (SeqTs{1, 960}));
  sa.writer->CloseWithError(base::Status::Error("pulse: gone"));

  PassWait(300ms);
  auto sb = NextStart(*b);
  ASSERT_TRUE(sb.writer->Write(Frames({Rtp(0, 0)})).ok());
  EXPECT_EQ(NextPacket(), (SeqTs{2, 960 + 14400 + 1}));  // 300 ms at 48 kHz
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"producer stopped: pulse: gone"});

  cancel_();
  EXPECT_TRUE(Result().ok());
  EXPECT_TRUE(sb.ctx.Done());
  EXPECT_EQ(a->started.Size(), 0u);
}

TEST_F(FeederTest, AudioGivesUpAfterThreeQuickFailures) {
  auto p = std::make_shared<TestProducer>(clock_);
  p->FailStarts({"one", "two", "three"});
  auto audio = NewAudio(p, nullptr, clock_);  // no log function: nothing to call
  Start(*audio);
  // Two waits stand between three failed starts; after the third, Run returns without arming
  // another.
  PassWait(300ms);
  PassWait(600ms);
  EXPECT_EQ(Result().text(), "three");
}

}  // namespace
}  // namespace kr::media
