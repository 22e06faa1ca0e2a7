// The agent's failure paths, with a screen that fails on cue: capture breaking down cannot be
// provoked on a real X server at a chosen moment. Also the following of a desktop that changes
// under the agent, which X11 does not have.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <optional>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/testing/video_check.h"

namespace kr::agent {
namespace {

using agentproto::Command;
using agentproto::Event;
using base::Status;
using namespace std::chrono_literals;

// Each call of the screen or its grabbers takes the next planned result and reports itself on
// `calls`, so a test knows when a tick has been handled.
struct Script {
  std::deque<Status> new_grabber;  // results of NewGrabber, then OK
  std::deque<Status> grab;         // results of Grab, then OK
  // Where the desktop's follow moves, one per call ("": it stays), then it stays; none of it
  // when empty, as on X11.
  std::deque<std::string> desktops;
  std::optional<Status> lock;  // what the desktop's own lock gives; none: it has none
  base::Chan<std::string> calls{64};
};

class ScriptedGrabber final : public Grabber {
 public:
  explicit ScriptedGrabber(Script& s) : s_(s), pixels_(64 * 48 * 4, 0) {}
  Status Grab() override {
    Status st = Next(s_.grab);
    ++n_;
    std::fill(pixels_.begin(), pixels_.end(), static_cast<uint8_t>(n_ * 20));  // always new
    s_.calls.TrySend("grab");
    return st;
  }
  const uint8_t* Pixels() const override { return pixels_.data(); }
  int width() const override { return 64; }
  int height() const override { return 48; }

  static Status Next(std::deque<Status>& q) {
    if (q.empty()) return Status::OK();
    Status st = q.front();
    q.pop_front();
    return st;
  }

 private:
  Script& s_;
  std::vector<uint8_t> pixels_;
  int n_ = 0;
};

class ScriptedScreen final : public Screen {
 public:
  explicit ScriptedScreen(Script& s) : s_(s) {}
  std::vector<Monitor> ListMonitors() override { return {}; }
  std::pair<int, int> ScreenSize() override { return {64, 48}; }
  base::Result<std::unique_ptr<Grabber>> NewGrabber(const Monitor&) override {
    Status st = ScriptedGrabber::Next(s_.new_grabber);
    s_.calls.TrySend("new grabber");
    if (!st.ok()) return st;
    return std::unique_ptr<Grabber>(new ScriptedGrabber(s_));
  }

 private:
  Script& s_;
};

// Injects nothing; reports each input command it is given, so a test knows that the commands
// sent before it have been handled.
class ScriptedInput final : public Input {
 public:
  explicit ScriptedInput(Script& s) : s_(s) {}
  void Apply(const Monitor&, const Command& c) override { s_.calls.TrySend("input " + c.t); }

 private:
  Script& s_;
};

class ScriptedRun {
 public:
  explicit ScriptedRun(Script& script) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    in_w_ = in[1];
    in_r_ = in[0];
    out_r_ = out[0];
    out_w_ = out[1];
    reader_ = std::make_unique<agentproto::Reader>(out_r_);
    options_.in_fd = in_r_;
    options_.out_fd = out_w_;
    options_.log = base::Logger(log_);
    options_.clock = &clock_;
    options_.steady_now = [this] { return steady_.Now().time_since_epoch(); };
    options_.open_desktop = [&script]() -> base::Result<Desktop> {
      Desktop d{.name = ":scripted",
                .screen = std::make_unique<ScriptedScreen>(script),
                .input = std::make_unique<ScriptedInput>(script)};
      if (!script.desktops.empty()) {
        d.follow = [&script]() -> std::optional<std::string> {
          if (script.desktops.empty()) return std::nullopt;
          std::string next = script.desktops.front();
          script.desktops.pop_front();
          if (next.empty()) return std::nullopt;
          return next;
        };
      }
      if (script.lock) {
        d.lock = [&script] {
          script.calls.TrySend("lock");
          return *script.lock;
        };
      }
      return d;
    };
    thread_ = std::thread([this] {
      exit_code_ = Run(options_);
      ::close(out_w_);
    });
  }
  ~ScriptedRun() {
    if (in_w_ >= 0) ::close(in_w_);
    if (thread_.joinable()) thread_.join();
    ::close(in_r_);
    ::close(out_r_);
  }

  void Send(const Command& c) {
    const std::string line = agentproto::CommandLine(c);
    ASSERT_EQ(::write(in_w_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  int Wait() {
    thread_.join();
    return exit_code_;
  }

  // The next frame: an event, or {"t":"video"} for a video packet that is then kept in `rtp`.
  Event Next() {
    auto f = reader_->Next();
    if (!f.ok()) return Event{.t = "end"};
    if (f->kind == agentproto::kVideoFrame) {
      auto p = testing::ParseRtp(
          std::span(reinterpret_cast<const uint8_t*>(f->payload.data()), f->payload.size()));
      EXPECT_TRUE(p.ok());
      if (p.ok()) rtp = *p;
      return Event{.t = "video"};
    }
    auto e = agentproto::DecodeEvent(f->payload);
    EXPECT_TRUE(e.ok());
    return *e;
  }
  // The next access unit; empty when an event comes first.
  std::vector<uint8_t> NextAccessUnit() {
    testing::Depacketizer d;
    while (Next().t == "video") {
      auto au = d.Push(rtp);
      EXPECT_TRUE(au.ok());
      if (!au.ok() || !au->empty()) return au.ok() ? *au : std::vector<uint8_t>{};
    }
    return {};
  }

  testing::RtpPacket rtp;
  base::FakeClock clock_;   // paces the pictures
  base::FakeClock steady_;  // times the video
  std::shared_ptr<base::MemorySink> log_ = std::make_shared<base::MemorySink>();

 private:
  Options options_;
  int in_r_ = -1, in_w_ = -1, out_r_ = -1, out_w_ = -1;
  std::unique_ptr<agentproto::Reader> reader_;
  std::thread thread_;
  int exit_code_ = -1;
};

std::string NextCall(Script& s) { return *s.calls.Recv(base::Context::Background()); }

TEST(AgentLoop, NoCaptureAtStartEndsTheAgent) {
  Script script;
  script.new_grabber = {Status::Error("no screen")};
  ScriptedRun run(script);
  EXPECT_EQ(run.Wait(), 1);
  EXPECT_TRUE(run.log_->Has({"level=ERROR", "msg=capture", "err=\"no screen\""}));
  EXPECT_EQ(run.Next().t, "end");  // not even "hello"
}

TEST(AgentLoop, CaptureLostDuringVideoEndsTheVideoWithAnError) {
  Script script;
  script.grab = {Status::OK(), Status::Error("x11: GetImage failed (error 8)")};
  script.new_grabber = {Status::OK(), Status::Error("no screen")};
  ScriptedRun run(script);
  EXPECT_EQ(run.Next().t, "hello");
  EXPECT_EQ(run.Next().t, "desktop");
  EXPECT_EQ(NextCall(script), "new grabber");

  run.Send({.t = "video", .w = 64, .h = 48, .fps = 10, .kbps = 600});
  run.clock_.WaitForTimer(100ms);
  run.clock_.Advance(100ms);  // a picture
  EXPECT_EQ(NextCall(script), "grab");
  EXPECT_TRUE(testing::HasIdr(run.NextAccessUnit()));
  run.clock_.Advance(100ms);  // the grab fails: the grabber goes, quietly
  EXPECT_EQ(NextCall(script), "grab");
  run.clock_.Advance(100ms);  // no new grabber: the video ends
  EXPECT_EQ(NextCall(script), "new grabber");
  EXPECT_EQ(run.Next(), (Event{.t = "error", .msg = "no screen"}));
  EXPECT_TRUE(run.log_->Has({"level=ERROR", "msg=frame", "err=\"no screen\""}));

  // Video is off: ticks capture nothing until the host starts it again.
  run.clock_.Advance(100ms);
  // At another rate, so that its ticker is told from the old one.
  run.Send({.t = "video", .w = 64, .h = 48, .fps = 5, .kbps = 600});
  run.clock_.WaitForTimer(200ms);
  run.clock_.Advance(200ms);
  EXPECT_EQ(NextCall(script), "new grabber");
  EXPECT_EQ(NextCall(script), "grab");
  // The first picture after the error starts a new stream; one from the old would not be a
  // keyframe.
  EXPECT_TRUE(testing::HasIdr(run.NextAccessUnit()));
}

// The video's timestamps count steady time since it started, whatever the clock that paces the
// pictures says (the system's may be set back or forward meanwhile).
TEST(AgentLoop, PicturesAreTimedOnSteadyTime) {
  Script script;
  ScriptedRun run(script);
  EXPECT_EQ(run.Next().t, "hello");
  EXPECT_EQ(run.Next().t, "desktop");

  run.Send({.t = "video", .w = 64, .h = 48, .fps = 10, .kbps = 600});
  run.clock_.WaitForTimer(100ms);
  run.clock_.Advance(100ms);
  ASSERT_FALSE(run.NextAccessUnit().empty());
  const uint32_t first = run.rtp.timestamp;

  run.steady_.Advance(250ms);
  run.clock_.Advance(100ms);
  ASSERT_FALSE(run.NextAccessUnit().empty());
  EXPECT_EQ(run.rtp.timestamp - first, 22500u);  // 250 ms at 90 kHz
}

// The host numbers its video streams: a "stop" that reaches the agent after the next stream's
// "video" stops nothing, one for the running stream (or without a number) stops it.
TEST(AgentLoop, AStopForAnEarlierStreamLeavesTheVideoOn) {
  struct Case {
    uint32_t stop;
    bool video_goes_on;
  } cases[] = {{1, true}, {2, false}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stop);
    Script script;
    ScriptedRun run(script);
    EXPECT_EQ(run.Next().t, "hello");
    EXPECT_EQ(run.Next().t, "desktop");
    EXPECT_EQ(NextCall(script), "new grabber");

    run.Send({.t = "video", .w = 64, .h = 48, .fps = 10, .kbps = 600, .stream = 2});
    run.Send({.t = "stop", .stream = c.stop});
    run.Send({.t = "mm"});
    EXPECT_EQ(NextCall(script), "input mm");  // the commands before it have been handled
    run.clock_.WaitForTimer(100ms);
    run.clock_.Advance(100ms);
    // Commands wait for the tick: what it sent comes before this one's error.
    run.Send({.t = "video", .w = 1, .h = 1});
    EXPECT_EQ(run.Next().t, c.video_goes_on ? "video" : "error");
  }
}

// Where the surface that receives input changes (Windows' lock screen), the agent moves with it on
// the next tick or before the next input: the host hears the new name, capture starts anew there
// and the next picture is a key picture.
TEST(AgentLoop, TheAgentFollowsTheDesktopThatReceivesInput) {
  Script script;
  script.desktops = {"", "", "Winlogon", "Default"};  // the first moves after the second tick
  ScriptedRun run(script);
  EXPECT_EQ(run.Next().t, "hello");
  EXPECT_EQ(run.Next(), (Event{.t = "desktop", .name = ":scripted"}));
  EXPECT_EQ(NextCall(script), "new grabber");

  run.Send({.t = "video", .w = 64, .h = 48, .fps = 10, .kbps = 600});
  run.clock_.WaitForTimer(100ms);
  run.clock_.Advance(100ms);
  EXPECT_EQ(NextCall(script), "grab");
  EXPECT_TRUE(testing::HasIdr(run.NextAccessUnit()));
  run.clock_.Advance(100ms);
  EXPECT_EQ(NextCall(script), "grab");
  EXPECT_FALSE(testing::HasIdr(run.NextAccessUnit()));

  run.clock_.Advance(100ms);  // the lock screen came up
  EXPECT_EQ(run.Next(), (Event{.t = "desktop", .name = "Winlogon"}));
  EXPECT_EQ(NextCall(script), "new grabber");
  EXPECT_EQ(NextCall(script), "grab");
  EXPECT_TRUE(testing::HasIdr(run.NextAccessUnit()));
  EXPECT_TRUE(run.log_->Has({"level=INFO", "msg=\"input desktop changed\"", "desktop=Winlogon"}));

  run.Send({.t = "mm", .x = 0.5, .y = 0.5});  // the user's desktop is back before the input
  EXPECT_EQ(run.Next(), (Event{.t = "desktop", .name = "Default"}));
  EXPECT_EQ(NextCall(script), "new grabber");
  EXPECT_EQ(NextCall(script), "input mm");
}

// A desktop that locks by itself is asked directly; its failure is the warning "lock".
TEST(AgentLoop, ADesktopThatLocksItselfIsAskedAndItsFailureLogged) {
  Script script;
  script.lock = Status::Error("lock workstation: access is denied");
  ScriptedRun run(script);
  EXPECT_EQ(run.Next().t, "hello");
  EXPECT_EQ(run.Next().t, "desktop");
  EXPECT_EQ(NextCall(script), "new grabber");
  run.Send({.t = "lock"});
  run.Send({.t = "mm"});
  EXPECT_EQ(NextCall(script), "lock");
  EXPECT_EQ(NextCall(script), "input mm");
  EXPECT_TRUE(
      run.log_->Has({"level=WARN", "msg=lock", "err=\"lock workstation: access is denied\""}));
}

}  // namespace
}  // namespace kr::agent
