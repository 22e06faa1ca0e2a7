/*
 * Runs the test engine end to end: video is read back from the stream, checked as RTP, put
 * together into access units and, in one test, decoded so that the picture number can be compared.
 * StreamReader does the reading for the video tests and carries the RTP state from one packet to
 * the next. The other tests stop the engine in its different ways and compare the record of input,
 * clipboard and power calls. They use real tasks and the real clock, so they rely on order and on
 * final errors, not on exact timing.
 */
#include "internal/desktop/test_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "internal/agent/testing/video_check.h"

namespace kr::desktop {
namespace {

namespace vc = agent::testing;

// Gives the concrete type, because the hooks and Recorded belong to TestEngine and not to the
// Engine interface.
std::shared_ptr<TestEngine> Open(const std::string& monitor = "") {
  auto e = OpenTestEngine(monitor);
  EXPECT_TRUE(e.ok()) << e.status().text();
  return std::dynamic_pointer_cast<TestEngine>(*e);
}

// Reads a video stream access unit by access unit, checking the RTP on the way.
class StreamReader {
 public:
  explicit StreamReader(std::unique_ptr<base::ReadCloser> r) : r_(std::move(r)) {}

  struct Unit {
    std::vector<uint8_t> au;
    uint32_t timestamp = 0;
  };

  // Takes packets until the depacketizer hands out a whole access unit. After a failed read or
  // parse the unit comes back empty, which is why callers check au before they use it.
  Unit Next() {
    for (;;) {
      auto frame = vc::ReadFramed(*r_);
      EXPECT_TRUE(frame.ok()) << frame.status().text();
      if (!frame.ok()) return {};
      EXPECT_LE(frame->size(), 1200u);
      auto p = vc::ParseRtp(*frame);
      EXPECT_TRUE(p.ok()) << p.status().text();
      EXPECT_EQ(p->payload_type, 96);
      // The first packet has no predecessor, so the source and sequence checks begin with the
      // second. The cast makes 65535 be followed by 0.
      if (packets_ > 0) {
        EXPECT_EQ(p->ssrc, ssrc_);
        EXPECT_EQ(p->seq, static_cast<uint16_t>(seq_ + 1));
      }
      if (in_unit_) {
        EXPECT_EQ(p->timestamp, unit_ts_) << "one timestamp per access unit";
      }
      // The marker bit closes an access unit, so only a packet after an unmarked one must repeat
      // its timestamp.
      ssrc_ = p->ssrc, seq_ = p->seq, unit_ts_ = p->timestamp, in_unit_ = !p->marker;
      packets_++;
      auto au = depacketizer_.Push(*p);
      EXPECT_TRUE(au.ok()) << au.status().text();
      if (!au.ok()) return {};
      if (!au->empty()) return {std::move(*au), p->timestamp};
    }
  }

  // Reads until the stream ends and gives its error.
  base::Status End() {
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = r_->Read(buf);
      if (!n.ok()) return n.status();
    }
  }

  base::ReadCloser& reader() { return *r_; }

 private:
  std::unique_ptr<base::ReadCloser> r_;
  vc::Depacketizer depacketizer_;
  uint32_t ssrc_ = 0, unit_ts_ = 0;
  uint16_t seq_ = 0;
  bool in_unit_ = false;
  int packets_ = 0;
};

StreamReader Start(std::shared_ptr<media::Producer> p, const base::Context& ctx) {
  auto r = p->Start(ctx);
  EXPECT_TRUE(r.ok()) << r.status().text();
  return StreamReader(std::move(*r));
}

TEST(TestEngine, OpensOnItsTwoMonitors) {
  struct Case {
    std::string asked, id;
    int w, h;
  } cases[] = {{"", "0", 1280, 720}, {"0", "0", 1280, 720}, {"1", "1", 800, 600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    auto e = Open(c.asked);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Name(), "test");
    EXPECT_EQ(e->Monitor(), c.id);
    EXPECT_EQ(e->Size().width, c.w);
    EXPECT_EQ(e->Size().height, c.h);
    EXPECT_EQ(e->Monitors(), (std::vector<desktop::Monitor>{{"0", "Test-0", 1280, 720, true},
                                                            {"1", "Test-1", 800, 600, false}}));
    // The optional abilities are looked up from the base pointer, so this shows which ones the
    // engine offers and that SAS and Sound are absent.
    Engine* base = e.get();
    EXPECT_NE(dynamic_cast<Screens*>(base), nullptr);
    EXPECT_NE(dynamic_cast<Clipboard*>(base), nullptr);
    EXPECT_NE(dynamic_cast<Power*>(base), nullptr);
    EXPECT_EQ(dynamic_cast<SAS*>(base), nullptr);
    EXPECT_EQ(dynamic_cast<Sound*>(base), nullptr);
  }
  // The ID must match exactly: no such monitor, a leading space, and a name in place of an ID.
  for (const char* bad : {"2", " 0", "Test-0"}) {
    auto e = OpenTestEngine(bad);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.status().text(), std::string("desktop: unknown monitor ") + bad);
  }
}

TEST(TestEngine, VideoIsDecodableRtpOfMovingNumberedPictures) {
  auto e = Open();
  auto producer = e->Video({.width = 320, .height = 240, .fps = 30, .bitrate_kbps = 800});
  EXPECT_FALSE(producer->Keyframe()) << "no stream runs yet";
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto s = Start(producer, ctx);
  vc::Decoder decoder;
  std::vector<uint8_t> first_luma;
  uint32_t last_ts = 0;
  for (uint32_t n = 0; n < 12; n++) {
    SCOPED_TRACE(n);
    auto unit = s.Next();
    ASSERT_FALSE(unit.au.empty());
    EXPECT_EQ(vc::HasIdr(unit.au), n == 0) << "the stream begins with its only IDR";
    if (n > 0) {
      // The signed difference stays right when the 32-bit timestamp wraps: from 0xFFFFFFF0 to 0x10
      // it is 32.
      EXPECT_GT(static_cast<int32_t>(unit.timestamp - last_ts), 0);
    }
    last_ts = unit.timestamp;
    auto pics = decoder.Decode(unit.au);
    ASSERT_TRUE(pics.ok()) << pics.status().text();
    // Each access unit must give its picture at once, or the numbers below would not line up with
    // n.
    ASSERT_EQ(pics->size(), 1u);
    const auto& pic = (*pics)[0];
    ASSERT_EQ(pic.width, 320);
    ASSERT_EQ(pic.height, 240);
    // The engine numbers the pictures it paints and not the ticks, so a slow reader loses ticks
    // but sees no gap in the numbers.
    EXPECT_EQ(PictureNumber(pic.luma, pic.width, pic.height), n);
    if (n == 0) first_luma = pic.luma;
    // The comparison starts at row 32, below the 16 rows of blocks. The bar begins at x = 0 in
    // picture 0 and at 11 * 8 = 88 in picture 11, so with its width of 24 the two do not overlap.
    if (n == 11) {
      // Below the number the bar has moved: the lower picture changed.
      EXPECT_FALSE(
          std::equal(first_luma.begin() + 320 * 32, first_luma.end(), pic.luma.begin() + 320 * 32));
    }
  }
  cancel();
  EXPECT_EQ(s.End().text(), "context canceled");
  // Holds without a wait because the stream is marked as not running before its pipe is closed.
  EXPECT_FALSE(producer->Keyframe()) << "the stream ended";
}

TEST(TestEngine, KeyframeMakesTheNextPictureAnIdr) {
  auto e = Open("1");
  auto producer = e->Video({.width = 256, .height = 64, .fps = 30, .bitrate_kbps = 500});
  auto s = Start(producer, base::Context::Background());
  ASSERT_TRUE(vc::HasIdr(s.Next().au));
  for (int i = 0; i < 3; i++) ASSERT_FALSE(vc::HasIdr(s.Next().au));
  ASSERT_TRUE(producer->Keyframe());
  // One picture may already be on its way; the one after it is an IDR.
  bool idr = false;
  // The request is looked at just before a picture is encoded, so one that was already encoded and
  // waits in the pipe comes out first.
  for (int i = 0; i < 2 && !idr; i++) idr = vc::HasIdr(s.Next().au);
  EXPECT_TRUE(idr);
  for (int i = 0; i < 3; i++) EXPECT_FALSE(vc::HasIdr(s.Next().au)) << "only one IDR";
}

// A producer blocked in a write does not look at its context, so this passes only if the watching
// task closes the pipe on its behalf.
TEST(TestEngine, CancellingReleasesAWriterThatNobodyReads) {
  auto e = Open();
  auto producer = e->Video({.width = 64, .height = 64, .fps = 30, .bitrate_kbps = 500});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto r = producer->Start(ctx);
  ASSERT_TRUE(r.ok());
  // The task now waits for the reader to take its first packet.
  cancel();
  StreamReader s(std::move(*r));
  EXPECT_EQ(s.End().text(), "context canceled");
}

TEST(TestEngine, ANewStartEndsThePreviousStream) {
  auto e = Open();
  auto producer = e->Video({.width = 64, .height = 64, .fps = 30, .bitrate_kbps = 500});
  auto first = Start(producer, base::Context::Background());
  ASSERT_TRUE(vc::HasIdr(first.Next().au));
  // The same producer serves both starts: it holds only parameters, and the engine keeps the
  // current stream.
  auto second = Start(producer, base::Context::Background());
  EXPECT_EQ(first.End().text(), "video restarted");
  EXPECT_TRUE(vc::HasIdr(second.Next().au)) << "each start begins with an IDR";
  // The request goes to the engine's current stream, so the end of the first one does not make it
  // fail.
  EXPECT_TRUE(producer->Keyframe());
}

// The size is refused when the encoder is created, before there is a pipe or a task; the engine
// puts "desktop" in front of the encoder's message.
TEST(TestEngine, BadVideoSizeFailsTheStart) {
  auto e = Open();
  auto r = e->Video({.width = 321, .height = 240, .fps = 30, .bitrate_kbps = 500})
               ->Start(base::Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().text(), "desktop: bad video size 321x240");
}

TEST(TestEngine, ReadersClosingEndsTheStream) {
  auto e = Open();
  auto producer = e->Video({.width = 64, .height = 64, .fps = 30, .bitrate_kbps = 500});
  auto s = Start(producer, base::Context::Background());
  ASSERT_FALSE(s.Next().au.empty());
  // With the reader gone, the producer's next write fails and that ends the stream without any
  // cancel.
  s.reader().Close();
  // The engine closes promptly: the task is not stuck on the closed pipe.
  EXPECT_TRUE(e->Close().ok());
}

// Both ways of stopping differ only in the error the running stream ends with. Whatever is tried
// afterwards gets "desktop: engine closed", after End too.
TEST(TestEngine, CloseAndEndStopEverything) {
  struct Case {
    const char* name;
    std::function<void(TestEngine&)> stop;
    std::string stream_err;
  } cases[] = {
      {"close", [](TestEngine& e) { EXPECT_TRUE(e.Close().ok()); }, "desktop: engine closed"},
      {"end", [](TestEngine& e) { e.End(); }, "desktop: engine ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = Open();
    auto producer = e->Video({.width = 64, .height = 64, .fps = 30, .bitrate_kbps = 500});
    auto s = Start(producer, base::Context::Background());
    ASSERT_FALSE(s.Next().au.empty());
    EXPECT_FALSE(e->Done().HasBeenNotified());
    c.stop(*e);
    // Done is notified inside the stopping call itself, so no wait is needed here.
    EXPECT_TRUE(e->Done().HasBeenNotified());
    EXPECT_EQ(s.End().text(), c.stream_err);
    EXPECT_FALSE(producer->Keyframe());
    auto again = producer->Start(base::Context::Background());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.status().text(), "desktop: engine closed");
    EXPECT_FALSE(e->Key(30, true).ok());
    EXPECT_FALSE(e->SetClipboard("x").ok());
    // The refused key press must leave no trace in the record.
    EXPECT_TRUE(e->Recorded().inputs.empty());
    EXPECT_TRUE(e->Close().ok()) << "closing again is fine";
  }
}

TEST(TestEngine, RecordsInputClampingThePointer) {
  auto e = Open();
  // A task waits for the calls while they arrive.
  base::Status waited = base::Status::Error("not waited");
  std::thread waiter([&] {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The count equals the number of calls made below; if one is added or removed, this must
    // change too, or the join could wait for ever.
    waited = e->WaitFor(ctx, [](const TestEngine::Record& r) { return r.inputs.size() >= 7; });
  });
  using K = InputCall::Kind;
  ASSERT_TRUE(e->Key(30, true).ok());
  ASSERT_TRUE(e->Key(30, false).ok());
  ASSERT_TRUE(e->PointerButton(2, true).ok());
  ASSERT_TRUE(e->PointerMove(0.25, 0.5).ok());
  ASSERT_TRUE(e->PointerMove(-0.2, 1.7).ok());
  // NaN compares false with everything, and the clamp turns it into 0 like a negative value.
  ASSERT_TRUE(e->PointerMove(std::nan(""), 1.0).ok());
  ASSERT_TRUE(e->Scroll(-1, 3).ok());
  waiter.join();
  // Read only after the join, which makes the waiter's write to it visible here.
  EXPECT_TRUE(waited.ok()) << waited.text();
  EXPECT_EQ(e->Recorded().inputs, (std::vector<InputCall>{
                                      {.kind = K::kKey, .key = 30, .down = true},
                                      {.kind = K::kKey, .key = 30, .down = false},
                                      {.kind = K::kPointerButton, .button = 2, .down = true},
                                      {.kind = K::kPointerMove, .x = 0.25, .y = 0.5},
                                      {.kind = K::kPointerMove, .x = 0, .y = 1},
                                      {.kind = K::kPointerMove, .x = 0, .y = 1},
                                      {.kind = K::kScroll, .dx = -1, .dy = 3},
                                  }));
}

TEST(TestEngine, WaitForEndsWithItsContext) {
  auto e = Open();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the wait begins and with a condition that never comes true, so only the
  // context can end it.
  cancel();
  EXPECT_EQ(e->WaitFor(ctx, [](const TestEngine::Record& r) { return r.locks > 0; }),
            base::Status::Canceled());
}

TEST(TestEngine, ClipboardBothWays) {
  auto e = Open();
  for (int i = 0; i < 4; i++) EXPECT_TRUE(e->ChangeClipboard("text " + std::to_string(i)));
  // The queue holds four texts; the fifth is refused at once instead of blocking, and the first
  // four stay in order.
  EXPECT_FALSE(e->ChangeClipboard("dropped")) << "four changes are already unread";
  for (int i = 0; i < 4; i++) {
    auto t = e->ClipboardChanges().TryRecv();
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(*t, "text " + std::to_string(i));
  }
  EXPECT_FALSE(e->ClipboardChanges().TryRecv().has_value());
  ASSERT_TRUE(e->SetClipboard("from the master").ok());
  // An empty text is recorded like any other, so clearing the clipboard shows up as a call.
  ASSERT_TRUE(e->SetClipboard("").ok());
  EXPECT_EQ(e->Recorded().clipboard, (std::vector<std::string>{"from the master", ""}));
}

TEST(TestEngine, PowerCallsAreRecordedAndRestartCanFail) {
  auto e = Open();
  EXPECT_TRUE(e->LockScreen().ok());
  EXPECT_TRUE(e->Restart().ok());
  e->FailRestart(base::Status::Error("restart: exit status 1"));
  EXPECT_EQ(e->Restart().text(), "restart: exit status 1");
  // An OK status takes the failure away again. All three restarts are counted below, including the
  // failed one.
  e->FailRestart(base::Status::OK());
  EXPECT_TRUE(e->Restart().ok());
  const auto r = e->Recorded();
  EXPECT_EQ(r.locks, 1);
  EXPECT_EQ(r.restarts, 3);
}

}  // namespace
}  // namespace kr::desktop
