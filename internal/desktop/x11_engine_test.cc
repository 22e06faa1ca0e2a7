/*
 * Runs the X11 engine against a fake agent executable that takes its behaviour from the
 * environment and records its arguments and the commands it receives. The fixture builds settings
 * around that agent, its record file and a captured log; the tests then open an engine, call it
 * through its interfaces and compare results, log or record. The record is read after the engine
 * has closed, because closing waits for the agent to exit and so the file is complete. Limits are
 * tested on a fake clock, so no test sits through them.
 */
#include "internal/desktop/x11_engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/big_endian.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/desktop/open.h"
#include "tests/support/log_waiter.h"
#include "tests/support/xvfb.h"

namespace kr::desktop {
namespace {

namespace fs = std::filesystem;

// A file that does not exist gives an empty list, as the unopened stream fails the first getline.
// Callers that index the result need to check for that.
std::vector<std::string> Lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Reads one RFC 4571 framed packet.
base::Result<std::string> ReadPacket(base::ReadCloser& r) {
  // The prefix is big-endian and does not count itself: bytes 01 02 announce 258 bytes of packet.
  // A length of 0 gives an empty packet, not an error.
  uint8_t len[2];
  if (auto st = base::ReadFull(r, len); !st.ok()) return st;
  std::string packet(base::LoadU16(len), '\0');
  if (auto st = base::ReadFull(r, {reinterpret_cast<uint8_t*>(packet.data()), packet.size()});
      !st.ok()) {
    return st;
  }
  return packet;
}

// Reads until the stream ends; its error.
base::Status StreamEnd(base::ReadCloser& r) {
  // Packets still on their way are thrown away, so a caller need not know how many came before the
  // end. On a stream that nobody ends this does not return.
  for (;;) {
    auto p = ReadPacket(r);
    if (!p.ok()) return p.status();
  }
}

// One record file and one log serve all the engines a test opens, so a test that loops over cases
// removes the record between them where an old line could pass for a new one.
class X11EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name in the path keeps tests from sharing a record, and the removal keeps one
    // left by an earlier run from being read as this one's.
    record_ = fs::path(::testing::TempDir()) /
              (std::string("agent_") +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt");
    fs::remove(record_);
  }

  // Settings that start the fake agent with the given behaviours.
  X11Settings Settings(const std::string& behaviours, const std::string& display = ":98") {
    // DISPLAY is looked up in this map before the process environment, so opening works on a
    // machine without an X server. Opening only needs a non-empty name; the engine itself connects
    // to the display in VideoSource.
    X11Settings s;
    s.agent = {.program = KR_FAKE_AGENT,
               .env = {{"DISPLAY", display},
                       {"KR_FAKE_AGENT", behaviours},
                       {"KR_FAKE_AGENT_RECORD", record_.string()}}};
    s.log = base::Logger(log_);
    s.restart = {"false"};  // never the real one
    return s;
  }

  // Uses EXPECT because gtest's ASSERT macros need a function that returns void. After a failure
  // the result is null, so callers assert on it before use.
  std::shared_ptr<Engine> MustOpen(const std::string& behaviours, const std::string& monitor = "") {
    auto e = OpenX11(base::Context::Background(), monitor, Settings(behaviours));
    EXPECT_TRUE(e.ok()) << e.status().text();
    return e.ok() ? *e : nullptr;
  }

  // What the agent received: its arguments, then its command lines.
  std::vector<std::string> Received() { return Lines(record_); }

  fs::path record_;
  // Takes the engine's own records and the agent's standard error alike. The latter is logged by a
  // task of the engine, hence WaitFor instead of a plain look.
  std::shared_ptr<testing::LogWaiter> log_ = std::make_shared<testing::LogWaiter>();
};

// Size and monitors can be checked without waiting: the engine stores them before it signals that
// the first "hello" has come, and opening returns only after that signal.
TEST_F(X11EngineTest, ReadyAfterHelloWithTheAgentsSizeAndMonitors) {
  auto e = MustOpen("");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Name(), "x11");
  EXPECT_EQ(e->Size().width, 1280);
  EXPECT_EQ(e->Size().height, 720);
  auto* screens = dynamic_cast<Screens*>(e.get());
  ASSERT_NE(screens, nullptr);
  EXPECT_EQ(screens->Monitor(), "0");
  EXPECT_EQ(
      screens->Monitors(),
      (std::vector<Monitor>{{.id = "0", .name = "screen", .w = 1280, .h = 720, .primary = true},
                            {.id = "1", .name = "side", .w = 800, .h = 600}}));
  // Callers hold an Engine and find the optional features by a cast across to the interface; null
  // means that the engine lacks it.
  EXPECT_NE(dynamic_cast<Clipboard*>(e.get()), nullptr);
  EXPECT_NE(dynamic_cast<Power*>(e.get()), nullptr);
  EXPECT_NE(dynamic_cast<GstSource*>(e.get()), nullptr);
  EXPECT_EQ(dynamic_cast<SAS*>(e.get()), nullptr);
  EXPECT_EQ(dynamic_cast<Sound*>(e.get()), nullptr);
  // The agent's log comes back as ours, and so does its input desktop.
  EXPECT_TRUE(log_->WaitFor({"level=INFO", "fake agent up", "component=agent"}));
  EXPECT_TRUE(log_->WaitFor({"level=INFO", "msg=\"input desktop\"", "desktop=x11"}));
  EXPECT_TRUE(e->Close().ok());
}

TEST_F(X11EngineTest, TheMonitorReachesTheAgentAsOneArgument) {
  struct Case {
    std::string monitor;
    std::string args;
    int w, h;
  } cases[] = {
      {"", R"(["agent"])", 1280, 720},
      {"1", R"(["agent","-monitor","1"])", 800, 600},
      {"my monitor \"2\"", R"(["agent","-monitor","my monitor \"2\""])", 1280, 720},
  };
  for (const auto& c : cases) {
    fs::remove(record_);
    auto e = MustOpen("", c.monitor);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Size().width, c.w) << c.monitor;
    EXPECT_EQ(e->Size().height, c.h) << c.monitor;
    EXPECT_EQ(dynamic_cast<Screens*>(e.get())->Monitor(), c.monitor.empty() ? "0" : c.monitor);
    ASSERT_TRUE(e->Close().ok());
    ASSERT_FALSE(Received().empty());
    EXPECT_EQ(Received()[0], c.args);
  }
}

TEST_F(X11EngineTest, StartFailures) {
  // An agent that gives up: its own words are in the log.
  auto early = OpenX11(base::Context::Background(), "", Settings("exit-early"));
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.status().text(),
            "desktop: the agent stopped before it was ready (see the service log)");
  EXPECT_TRUE(log_->WaitFor({"no display for the fake agent", "component=agent"}));

  auto missing = Settings("");
  missing.agent.program = "/nonexistent/agent";
  auto not_started = OpenX11(base::Context::Background(), "", missing);
  ASSERT_FALSE(not_started.ok());
  // rfind with position 0 can match only at the start, which makes it a prefix test. What follows
  // the prefix is the spawn's own error text and is not fixed here.
  EXPECT_EQ(not_started.status().text().rfind("agent start: ", 0), 0u)
      << not_started.status().text();

  // An empty DISPLAY in the settings counts as found, so the process's own is not tried and no
  // agent is started.
  auto no_display = OpenX11(base::Context::Background(), "", Settings("", ""));
  ASSERT_FALSE(no_display.ok());
  EXPECT_EQ(no_display.status().text(), "desktop: no supported graphical session");
}

TEST_F(X11EngineTest, AnAgentThatNeverSaysHelloIsGivenUpAtTheStartLimitOrWhenTheCallerGivesUp) {
  struct Case {
    std::string name;
    bool caller_gives_up;
    std::string err;
  } cases[] = {
      {"start limit", false, "desktop: the agent did not start in time"},
      // A stop of the host must not wait for the start limit.
      {"caller", true, "context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    auto settings = Settings("no-hello");
    settings.clock = &clock;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Opening blocks until "hello", the limit or the cancel, so it runs on a thread of its own
    // while this one moves the clock.
    auto open =
        std::async(std::launch::async, [&, ctx = ctx] { return OpenX11(ctx, "", settings); });
    // Without this wait the clock could be advanced before the timer exists; the timer would then
    // count from the later time and never fire.
    clock.WaitForTimer(kAgentStartLimit);
    if (c.caller_gives_up) {
      cancel();
    } else {
      clock.Advance(kAgentStartLimit);
    }
    // The clock now stands still, so the kill timer armed by the engine's Close cannot fire: this
    // returns only because the agent obeys "quit".
    auto e = open.get();
    cancel();
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.status().text(), c.err);
    // It was told to quit, and did.
    EXPECT_EQ(Received().back(), R"({"t":"quit"})");
  }
}

// Fields that are zero or false are left out of the line. PointerMove(-0.2, 1.7) is clamped to 0
// and 1, so only y appears, and releasing button 0 leaves nothing but the type.
TEST_F(X11EngineTest, CommandsAsTheAgentReceivesThem) {
  auto e = MustOpen("");
  ASSERT_NE(e, nullptr);
  auto* clip = dynamic_cast<Clipboard*>(e.get());
  auto* power = dynamic_cast<Power*>(e.get());
  struct Case {
    std::function<base::Status()> call;
    std::string line;
  } cases[] = {
      {[&] { return e->PointerMove(-0.2, 1.7); }, R"({"t":"mm","y":1.0})"},
      {[&] { return e->PointerMove(0, 0); }, R"({"t":"mm"})"},
      {[&] { return e->PointerMove(0.25, 0.5); }, R"({"t":"mm","x":0.25,"y":0.5})"},
      {[&] { return e->PointerButton(2, true); }, R"({"t":"mb","b":2,"d":true})"},
      {[&] { return e->PointerButton(0, false); }, R"({"t":"mb"})"},
      {[&] { return e->Scroll(-1, 3); }, R"({"t":"wh","dx":-1,"dy":3})"},
      {[&] { return e->Key(30, true); }, R"({"t":"key","d":true,"k":30})"},
      {[&] { return e->Key(30, false); }, R"({"t":"key","k":30})"},
      {[&] { return clip->SetClipboard("a \"b\"\nc"); }, R"({"t":"clip","text":"a \"b\"\nc"})"},
      {[&] { return power->LockScreen(); }, R"({"t":"lock"})"},
  };
  std::vector<std::string> want = {R"(["agent"])"};
  for (const auto& c : cases) {
    EXPECT_TRUE(c.call().ok()) << c.line;
    want.push_back(c.line);
  }
  want.push_back(R"({"t":"quit"})");
  ASSERT_TRUE(e->Close().ok());
  // Comparing the whole record also shows that the order was kept and that no extra line was sent.
  EXPECT_EQ(Received(), want);
  // A closed engine sends nothing.
  EXPECT_EQ(e->Key(30, true).text(), "desktop: engine closed");
}

TEST_F(X11EngineTest, VideoStreamsAndTheirEnds) {
  auto e = MustOpen("");
  ASSERT_NE(e, nullptr);
  auto video = e->Video({.width = 640, .height = 360, .fps = 30, .bitrate_kbps = 1200});
  // The engine numbers its streams from 1, one up for each start, whichever producer asked.
  const auto start = [](int stream) {
    return R"({"t":"video","w":640,"h":360,"fps":30,"kbps":1200,"stream":)" +
           std::to_string(stream) + "}";
  };

  auto [ctx1, cancel1] = base::WithCancel(base::Context::Background());
  auto first = video->Start(ctx1);
  ASSERT_TRUE(first.ok());
  auto packet = ReadPacket(**first);
  ASSERT_TRUE(packet.ok()) << packet.status().text();
  // The fake agent answers a command with a packet that quotes it, so the packet shows which
  // command led to it.
  EXPECT_EQ(*packet, "pkt " + start(1));
  ASSERT_TRUE(video->Keyframe());
  packet = ReadPacket(**first);
  ASSERT_TRUE(packet.ok());
  EXPECT_EQ(*packet, R"(pkt {"t":"kf"})");

  // A second start ends the first stream; the first watcher then leaves the new one alone.
  auto [ctx2, cancel2] = base::WithCancel(base::Context::Background());
  auto second = video->Start(ctx2);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(StreamEnd(**first).text(), "video restarted");
  // The first watcher wakes, finds that the current stream is no longer its own and returns
  // without a "stop". The record below proves it: its one "stop" names stream 2.
  cancel1();
  packet = ReadPacket(**second);
  ASSERT_TRUE(packet.ok());
  EXPECT_EQ(*packet, "pkt " + start(2));

  // The producer's context ends: "stop" of that stream, and the stream ends with the context's
  // error.
  cancel2();
  // The watcher sends "stop" before it closes the stream, so once the end is seen here "stop" is
  // sure to stand ahead of "quit" in the record.
  const base::Status end = StreamEnd(**second);
  EXPECT_EQ(end.code(), base::Status::Code::kCanceled) << end.text();
  ASSERT_TRUE(e->Close().ok());
  EXPECT_EQ(Received(),
            (std::vector<std::string>{R"(["agent"])", start(1), R"({"t":"kf"})", start(2),
                                      R"({"t":"stop","stream":2})", R"({"t":"quit"})"}));
  // Once closed, a start fails.
  EXPECT_FALSE(video->Start(base::Context::Background()).ok());
}

// Three tasks' paths to an end: an error event closes the stream while the agent lives on, the end
// of its output stops the frame reader, and its exit wakes the task that reaps it.
TEST_F(X11EngineTest, TheAgentEndsTheStream) {
  struct Case {
    std::string behaviour;
    std::string end;
    bool exits;
  } cases[] = {
      {"error-on-video", "agent: encoder failed", false},
      {"close-out-on-video", "agent stopped", false},
      {"exit-on-video", "agent exited", true},
  };
  for (const auto& c : cases) {
    auto e = MustOpen(c.behaviour);
    ASSERT_NE(e, nullptr);
    auto stream = e->Video({.width = 320, .height = 240, .fps = 5, .bitrate_kbps = 500})
                      ->Start(base::Context::Background());
    ASSERT_TRUE(stream.ok());
    // The agent's exit is known before its last packet is read, so "agent exited" comes first.
    if (c.exits) {
      // The unread packet holds the frame reader in its write, so it cannot get to the end of the
      // output and close the stream as "agent stopped". The exit task closes the stream before it
      // signals Done, which settles the error by now.
      EXPECT_EQ(base::WaitAny(base::Context::Background(), {&e->Done()}), 0);
    }
    EXPECT_EQ(StreamEnd(**stream).text(), c.end) << c.behaviour;
    EXPECT_EQ(e->Done().HasBeenNotified(), c.exits) << c.behaviour;
    // Commands to an agent that has gone fail with the pipe's error, and we live on.
    if (c.exits) {
      // The engine is not closed yet and still holds its end of the pipe, so the write itself
      // fails; "engine closed" would come only after Close.
      EXPECT_EQ(e->Key(30, true).text(), "write agent-stdin: broken pipe");
    }
    EXPECT_TRUE(e->Close().ok());
  }
  EXPECT_TRUE(log_->WaitFor({"level=WARN", "msg=\"agent video error\"", "msg=\"encoder failed\""}));
}

TEST_F(X11EngineTest, AFifthUnreadClipboardTextIsDropped) {
  auto e = MustOpen("clips");  // the five texts come before "hello"
  ASSERT_NE(e, nullptr);
  auto& changes = dynamic_cast<Clipboard*>(e.get())->ClipboardChanges();
  // One task handles the agent's frames in order, so all five texts were offered before "hello"
  // let the open return. TryRecv therefore needs no wait.
  for (const char* want : {"c1", "c2", "c3", "c4"}) EXPECT_EQ(changes.TryRecv(), want);
  EXPECT_EQ(changes.TryRecv(), std::nullopt);
}

TEST_F(X11EngineTest, CloseWaitsForTheAgentThenKillsIt) {
  for (const std::string behaviour : {"echo", "echo,ignore-quit"}) {
    base::FakeClock clock;
    auto settings = Settings(behaviour);
    settings.clock = &clock;
    auto e = OpenX11(base::Context::Background(), "", settings);
    ASSERT_TRUE(e.ok()) << e.status().text();
    // Close blocks until the agent has exited, so the clock has to be moved from this thread. With
    // plain "echo" it is never moved, and the agent's own exit ends the wait.
    auto close = std::async(std::launch::async, [&] { return (*e)->Close(); });
    if (behaviour == "echo,ignore-quit") {
      // Once the agent has shown that it got "quit", its time runs out.
      auto& echo = dynamic_cast<Clipboard*>(e->get())->ClipboardChanges();
      EXPECT_EQ(*echo.Recv(base::Context::Background()), R"({"t":"quit"})");
      // The engine arms the kill before it writes "quit", so the timer is there already and the
      // advance makes it fire.
      clock.WaitForTimer(kAgentQuitLimit);
      clock.Advance(kAgentQuitLimit);
    }
    EXPECT_TRUE(close.get().ok()) << behaviour;
    EXPECT_TRUE((*e)->Done().HasBeenNotified()) << behaviour;
    EXPECT_TRUE((*e)->Close().ok()) << behaviour;  // a second Close returns at once
    EXPECT_EQ(Received().back(), R"({"t":"quit"})") << behaviour;
    fs::remove(record_);
  }
}

TEST_F(X11EngineTest, RestartRunsItsCommand) {
  struct Case {
    std::vector<std::string> command;
    std::string err;  // the start of the error, or empty
  } cases[] = {
      {{"sh", "-c", "exit 0"}, ""},
      {{"sh", "-c", "echo ' not now '; exit 4"}, "desktop: restart: exit status 4: not now"},
      {{"/nonexistent/reboot"}, "desktop: restart: "},
  };
  for (const auto& c : cases) {
    auto settings = Settings("");
    settings.restart = c.command;
    auto e = OpenX11(base::Context::Background(), "", settings);
    ASSERT_TRUE(e.ok());
    // The command's output has its outer white space trimmed: " not now " and its newline become
    // "not now" after the exit status. A command that cannot be started fails with the same prefix
    // but no status.
    const base::Status st = dynamic_cast<Power*>(e->get())->Restart();
    if (c.err.empty()) {
      EXPECT_TRUE(st.ok()) << st.text();
    } else {
      EXPECT_EQ(st.text().rfind(c.err, 0), 0u) << st.text();
    }
  }
}

// The source description names the monitor's rectangle as RandR of a real X server lists it.
TEST_F(X11EngineTest, VideoSourceOfTheCapturedMonitor) {
  // Stays in scope for the whole test, since each VideoSource call opens a new connection to this
  // display.
  auto xvfb = testing::Xvfb::Start(1280, 720);
  ASSERT_TRUE(xvfb.ok()) << xvfb.status().text();
  const std::string display = (*xvfb)->Display();
  struct Case {
    std::string monitor;
    std::string rect;
  } cases[] = {
      {"", "startx=0 starty=0 endx=1279 endy=719"},
      // Not a monitor of this server: its size from the origin.
      {"1", "startx=0 starty=0 endx=799 endy=599"},
  };
  for (const auto& c : cases) {
    auto e = OpenX11(base::Context::Background(), c.monitor, Settings("", display));
    ASSERT_TRUE(e.ok());
    // The end coordinates are inclusive: a width of 1280 from 0 ends at 1279. Monitor "1" is
    // reported as 800 by 600, matches nothing here and so ends at 799 and 599.
    EXPECT_EQ(dynamic_cast<GstSource*>(e->get())->VideoSource(30),
              "ximagesrc display-name=\"" + display + "\" " + c.rect +
                  " use-damage=false show-pointer=true ! video/x-raw,framerate=30/1");
  }
}

TEST(OpenTest, EngineNames) {
  const char* saved = std::getenv("DISPLAY");
  // Copied before the variable is unset, as the pointer from getenv may not outlive a change to
  // the environment.
  const std::string display = saved ? saved : "";
  ::unsetenv("DISPLAY");
  struct Case {
    std::string name, err;
  } cases[] = {
      {"", "desktop: no supported graphical session"},
      {"x11", "desktop: no supported graphical session"},
      {"mutter", "desktop: unknown engine mutter"},
      {"windows", "desktop: unknown engine windows"},
      {"X11", "desktop: unknown engine X11"},
  };
  // Names are matched by case, so "X11" is unknown while "x11" gets as far as the display check.
  // The empty name ends in that same check.
  for (const auto& c : cases) {
    auto e = Open(base::Context::Background(), c.name, "");
    ASSERT_FALSE(e.ok()) << c.name;
    EXPECT_EQ(e.status().text(), c.err) << c.name;
  }
  // This engine opens although DISPLAY is still unset.
  auto test = Open(base::Context::Background(), "test", "");
  ASSERT_TRUE(test.ok());
  EXPECT_EQ((*test)->Name(), "test");
  if (saved) ::setenv("DISPLAY", display.c_str(), 1);
}

}  // namespace
}  // namespace kr::desktop
