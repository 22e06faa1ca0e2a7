// The session's shared record without a connection: video parameters, bitrate adaptation and the
// master's control messages, on the test engine with a fake clock. What the host sends to the
// master is collected instead of crossing a data channel.
#include "internal/host/live.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "internal/base/files.h"
#include "internal/desktop/test_engine.h"

namespace kr::host {
namespace {

using namespace std::chrono_literals;

// A slot of the session's own: what admission would keep, without a host around it.
class FakeSlot final : public SessionSlot {
 public:
  // The clock is the one the test moves, so a noted input can be compared exactly with
  // clock_.Now().
  explicit FakeSlot(base::Clock& clock) : clock_(clock) {}
  const std::string& Master() const override { return master_; }
  void Activate(SendFunc) override {}
  EndReason Reason() override {
    std::lock_guard lock(mu_);
    return end_;
  }
  void SetReason(const std::string& reason) override {
    std::lock_guard lock(mu_);
    end_.reason = reason;
  }
  bool End(const std::string& reason) override {
    SetReason(reason);
    return true;
  }
  void NoteInput() override {
    std::lock_guard lock(mu_);
    input_ = clock_.Now();
  }
  base::Time LastInput() override {
    std::lock_guard lock(mu_);
    return input_;
  }
  void AnswerHandover(bool) override {}

 private:
  base::Clock& clock_;
  const std::string master_ = "123456789";
  // Guards end_ and input_.
  std::mutex mu_;
  EndReason end_;
  // Stays at its default until the first NoteInput, so an unchanged value means that no input was
  // counted.
  base::Time input_;
};

// Every test starts with a Live opened with the default rights. A test that needs other rights
// calls Drop and then Make again.
class LiveTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(DefaultRights()); }
  void TearDown() override { Drop(); }

  // The directory is named after the process ID, so a second Make opens the same host.json. Make
  // counts exactly one message after Begin, so sent_ must be empty when it is called.
  void Make(const Rights& rights) {
    dir_ = ::testing::TempDir() + "/live-" + std::to_string(::getpid());
    ASSERT_TRUE(base::MkdirAll(dir_).ok());
    auto store = Store::Open(dir_ + "/host.json", clock_);
    ASSERT_TRUE(store.ok());
    cfg_.name = "Bureau";
    cfg_.store = std::move(*store);
    cfg_.log = base::Logger(log_);
    cfg_.version = "1.0.4";
    cfg_.clock = &clock_;
    cfg_.open_desktop = [](const base::Context&, const std::string&, const std::string& monitor) {
      return desktop::OpenTestEngine(monitor);
    };
    slot_ = std::make_shared<FakeSlot>(clock_);
    auto live = Live::Open(cfg_, rights, slot_, *desktop::OpenTestEngine(""));
    ASSERT_TRUE(live.ok()) << live.status().text();
    live_ = std::move(*live);
    // Begin must hand over its first message before it returns: the count below is read without
    // waiting.
    live_->Begin([this](const control::Message& m) {
      std::lock_guard lock(sent_mu_);
      sent_.push_back(m);
      sent_cv_.notify_all();
    });
    std::lock_guard lock(sent_mu_);
    ASSERT_EQ(sent_.size(), 1u);  // the first "info"
    // From here on, a test sees only the messages that its own steps cause.
    sent_.clear();
  }

  void Drop() { live_.reset(); }

  // Asks Live each time instead of keeping a reference, because a monitor switch puts another
  // engine in place.
  desktop::TestEngine& Engine() { return dynamic_cast<desktop::TestEngine&>(*live_->Engine()); }
  std::vector<control::Message> Sent() {
    std::lock_guard lock(sent_mu_);
    return sent_;
  }
  // Waits until a message with this text has been sent.
  void WaitForText(const std::string& text) {
    std::unique_lock lock(sent_mu_);
    // Only the newest message is compared, so wait for the last text a test causes, not for one in
    // between.
    sent_cv_.wait(lock, [&] { return !sent_.empty() && sent_.back().text == text; });
  }
  int Kbps() { return live_->Info().kbps; }
  // The master's report after `packets` more packets of the video, `lost` of them lost. The first
  // report only sets where counting starts.
  void Receive(int packets, int lost) {
    // A report with sequence number 1 and no loss is the starting point. Receive(1000, 100) then
    // reports highest_seq 1001 and lost 100, which is 10 %; the same call again reports 2001 and
    // 200, again 10 %.
    if (highest_seq_ == 0) live_->ReportLoss({.highest_seq = highest_seq_ = 1});
    highest_seq_ += packets;
    lost_ += lost;
    live_->ReportLoss({.lost = lost_, .highest_seq = highest_seq_});
  }

  base::FakeClock clock_;
  std::shared_ptr<base::MemorySink> log_ = std::make_shared<base::MemorySink>();
  std::string dir_;
  Config cfg_;
  std::shared_ptr<FakeSlot> slot_;
  std::unique_ptr<Live> live_;
  std::mutex sent_mu_;
  std::condition_variable sent_cv_;
  std::vector<control::Message> sent_;
  // Running totals over the whole test, as ReportLoss expects, not the counts of one Receive.
  int32_t lost_ = 0;
  uint32_t highest_seq_ = 0;
};

// The screen is shrunk to fit the mode's largest size with its shape kept, never enlarged, and
// both sides come out even. In "auto", 1920x1200 is limited by the height: 1920 * 1080 / 1200 =
// 1728. In "speed", 1366x768 is limited by the width: 768 * 1280 / 1366 = 719.6, which becomes
// 718.
TEST_F(LiveTest, ParamsFollowScreenModeAndLimits) {
  struct Case {
    std::string mode;
    int w, h;
    media::Params want;
  } cases[] = {
      {"auto", 3840, 2160, {1920, 1080, 30, 6000}},
      {"quality", 3840, 2160, {2560, 1440, 30, 12000}},
      {"speed", 3840, 2160, {1280, 720, 30, 2500}},
      {"auto", 1920, 1200, {1728, 1080, 30, 6000}},
      {"speed", 1366, 768, {1280, 718, 30, 2500}},
      {"auto", 1919, 1079, {1918, 1078, 30, 6000}},
      {"auto", 5120, 1440, {1920, 540, 30, 6000}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseParams(cfg_, c.mode, 0, c.w, c.h), c.want)
        << c.mode << " " << c.w << "x" << c.h;
  }
}

// With 10 % loss each step keeps 70 % of the bitrate, fraction dropped: 6000 gives 4200, and 2058
// gives 1440. From 1008 the result would be 705, so the lower limit of 1000 holds, and it stays
// there.
TEST_F(LiveTest, LossLowersTheBitrateStepByStepNoOftenerThanEvery8s) {
  int before = Kbps();
  for (int step : {4200, 2940, 2058, 1440, 1008, 1000, 1000}) {
    Receive(1000, 100);
    clock_.Advance(8s);
    live_->Adapt();
    EXPECT_EQ(Kbps(), before);  // 8 s after the last change is not yet more than 8 s
    // Gives the second Adapt a loss figure of its own; without a report since the last Adapt, no
    // loss is known.
    Receive(1000, 100);
    clock_.Advance(1ms);
    live_->Adapt();
    EXPECT_EQ(Kbps(), step);
    before = step;
  }
  EXPECT_TRUE(log_->Has({"video bitrate", "kbps=4200", "loss="}));
  // The master learns of a new bitrate through another "info", so the last one carries the final
  // value.
  EXPECT_EQ(Sent().back().t, "info");
  EXPECT_EQ(Sent().back().kbps, 1000);
}

// With 0.1 % loss each step multiplies the bitrate by 1.25: 6000, 7500, 9375, and then 11718,
// which is held at 10000. A rise needs more than 20 s since the last change, longer than the 8 s
// for a drop.
TEST_F(LiveTest, SteadyLowLossRaisesTheBitrateUpTo10000) {
  int before = Kbps();
  for (int step : {7500, 9375, 10000, 10000}) {
    Receive(1000, 1);
    clock_.Advance(20s);
    live_->Adapt();
    EXPECT_EQ(Kbps(), before);
    Receive(1000, 1);
    clock_.Advance(1ms);
    live_->Adapt();
    EXPECT_EQ(Kbps(), step);
    before = step;
  }
}

TEST_F(LiveTest, ModerateLossNoReportOrAFixedModeChangesNothing) {
  // 30 of 1000 is 3 %, too much for a rise and too little for a drop. The 30 s steps exceed both
  // waiting times, so time is not what keeps the bitrate here.
  Receive(1000, 30);
  clock_.Advance(30s);
  live_->Adapt();
  EXPECT_EQ(Kbps(), 6000);
  clock_.Advance(30s);  // the master said nothing since: no loss known
  live_->Adapt();
  EXPECT_EQ(Kbps(), 6000);
  // "speed" brings its own 2500 kbps, and even 50 % loss does not move it.
  live_->OnControl({.t = "quality", .mode = "speed"});
  Receive(1000, 500);
  clock_.Advance(30s);
  live_->Adapt();
  EXPECT_EQ(Kbps(), 2500);
}

TEST_F(LiveTest, QualityModeRestartsTheVideoAndTellsTheMaster) {
  // "fast" is not a known mode: it is ignored, and the master gets no answer.
  live_->OnControl({.t = "quality", .mode = "fast"});
  EXPECT_TRUE(Sent().empty());
  live_->OnControl({.t = "quality", .mode = "speed"});
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].mode, "speed");
  EXPECT_EQ(Sent()[0].kbps, 2500);
  EXPECT_TRUE(log_->Has({"video quality", "mode=speed"}));
}

TEST_F(LiveTest, InfoTellsWhatTheRightsAllow) {
  {
    const control::Message info = live_->Info();
    EXPECT_EQ(info.engine, "test");
    EXPECT_EQ(info.version, "1.0.4");
    EXPECT_EQ(info.name, "Bureau");
    EXPECT_EQ(info.w, 1280);
    EXPECT_EQ(info.h, 720);
    EXPECT_FALSE(info.view_only);
    EXPECT_TRUE(info.files);
    EXPECT_TRUE(info.power);
    EXPECT_TRUE(info.clipboard);
    EXPECT_FALSE(info.sas);  // the test engine cannot send it
    EXPECT_FALSE(info.audio);
    EXPECT_EQ(info.monitor, "0");
    ASSERT_EQ(info.monitors.size(), 2u);
    EXPECT_TRUE(info.monitors[0].primary);
  }
  // The first Live goes before Make opens the next one on the same store file.
  Drop();
  Make({.control = false, .clipboard = false, .files = false, .power = false});
  const control::Message info = live_->Info();
  EXPECT_TRUE(info.view_only);
  EXPECT_FALSE(info.files || info.power || info.clipboard || info.sas);
}

// Without the control right nothing counts as activity, not even an unknown message type, so a
// master who only watches does not hold off the idle limit.
TEST_F(LiveTest, ViewOnlyMastersNeitherTypeNorResetTheIdleClock) {
  Drop();
  Make({.control = false, .clipboard = false, .files = false, .power = false});
  const base::Time before = slot_->LastInput();
  // Moves the time on, so that an input counted by mistake would not carry the same time as
  // `before`.
  clock_.Advance(1s);
  live_->OnControl({.t = "mm", .x = 0.5, .y = 0.5});
  live_->OnControl({.t = "key", .d = true, .c = "KeyA"});
  live_->OnControl({.t = "clip", .text = "x"});
  live_->OnControl({.t = "restart"});
  live_->OnControl({.t = "whatever"});
  EXPECT_EQ(slot_->LastInput(), before);
  const desktop::TestEngine::Record r = Engine().Recorded();
  EXPECT_TRUE(r.inputs.empty());
  EXPECT_TRUE(r.clipboard.empty());
  EXPECT_EQ(r.restarts, 0);
  EXPECT_FALSE(log_->Has({"power action"}));
}

// With the control right an unknown type still counts as activity but does not reach the engine:
// after both messages only the mouse button is recorded.
TEST_F(LiveTest, InputAndUnknownTypesResetTheIdleClockWithControl) {
  clock_.Advance(1s);
  live_->OnControl({.t = "whatever"});
  EXPECT_EQ(slot_->LastInput(), clock_.Now());
  live_->OnControl({.t = "mb", .b = 1, .d = true});
  EXPECT_EQ(Engine().Recorded().inputs.size(), 1u);
}

TEST_F(LiveTest, ClipboardTextsUpToTheLimitAreAppliedAndNotEchoed) {
  const std::string at_limit(kMaxInboundClip, 'a');
  live_->OnControl({.t = "clip", .text = at_limit});
  // One character over the limit drops the whole text; it is not cut to fit.
  live_->OnControl({.t = "clip", .text = at_limit + "b"});
  EXPECT_EQ(Engine().Recorded().clipboard, std::vector<std::string>{at_limit});

  // The PC copies what the master just sent (no echo), then something new, twice.
  ASSERT_TRUE(Engine().ChangeClipboard(at_limit));
  ASSERT_TRUE(Engine().ChangeClipboard("new"));
  ASSERT_TRUE(Engine().ChangeClipboard("new"));
  // An end mark: texts are sent in order, so once "end" is out the earlier ones have been dealt
  // with. Two messages in all then prove that the echo and the repeated "new" were held back.
  ASSERT_TRUE(Engine().ChangeClipboard("end"));
  WaitForText("end");
  const std::vector<control::Message> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].t, "clip");
  EXPECT_EQ(sent[0].text, "new");
}

TEST_F(LiveTest, MonitorSwitchesToKnownMonitorsOnly) {
  // The test engine has no monitor "7", and "0" is the one already shown; neither causes a switch
  // or a message.
  live_->SwitchMonitor(base::Context::Background(), "7");
  live_->SwitchMonitor(base::Context::Background(), "0");
  EXPECT_TRUE(Sent().empty());
  live_->OnControl({.t = "monitor", .c = "1"});
  EXPECT_TRUE(Sent().empty());  // the session's loop does the switch
  ASSERT_TRUE(live_->SwitchRequested().Ready());
  // Does the switch that OnControl only asked for, and takes the request back so that the loop
  // does not run it twice.
  live_->SwitchAsked(base::Context::Background());
  EXPECT_FALSE(live_->SwitchRequested().Ready());
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].monitor, "1");
  EXPECT_EQ(Sent()[0].w, 800);
  EXPECT_EQ(Sent()[0].h, 600);
  // The monitor shown before is given once; taking it clears it, so the second call gives nothing.
  EXPECT_EQ(live_->TakeSwitchBack(30s), "0");
  EXPECT_EQ(live_->TakeSwitchBack(30s), "");
}

TEST_F(LiveTest, TheMastersClipboardTextFollowsAMonitorSwitch) {
  live_->OnControl({.t = "clip", .text = "from the master"});
  live_->SwitchMonitor(base::Context::Background(), "1");
  // Engine() is now the one opened for monitor "1", with a record of its own, so this text can
  // only have been set by the switch.
  EXPECT_EQ(Engine().Recorded().clipboard, std::vector<std::string>{"from the master"});
  // A text the PC copied itself stays with the program that holds it.
  ASSERT_TRUE(Engine().ChangeClipboard("from the PC"));
  // The session must have seen the PC's text before the switch, or it could still carry over the
  // master's older one.
  WaitForText("from the PC");
  live_->SwitchMonitor(base::Context::Background(), "0");
  EXPECT_TRUE(Engine().Recorded().clipboard.empty());
}

TEST_F(LiveTest, RestartSetsTheReasonEvenWhenItFails) {
  // The restart is still tried and its error logged, but the reason must be in the slot either
  // way.
  Engine().FailRestart(base::Status::Error("no permission"));
  live_->OnControl({.t = "restart"});
  EXPECT_EQ(slot_->Reason().reason, "restart");
  EXPECT_TRUE(log_->Has({"power action", "action=restart", "no permission"}));
  // A failed restart does not keep later power actions from running.
  live_->OnControl({.t = "lock"});
  EXPECT_EQ(Engine().Recorded().locks, 1);
}

}  // namespace
}  // namespace kr::host
