// The agent as the host runs it: the real program started as "kestavine-remote-host.exe agent" on
// three pipes, under Wine on the test's X server, whose root window CMake paints #3366cc. The
// checks of the X11 agent's test, as far as Wine goes: hello and the desktop, leaving on "quit" or
// at the end of the input, video, the pointer, the clipboard both ways and the log. Decoding the
// video back is on the Linux side (decode_x_test.sh), from what the stream mode writes.
//
// Usage: agent_exe_test PROGRAM.exe [gtest flags]
//        agent_exe_test PROGRAM.exe -stream W H COUNT   (COUNT pictures of the screen at W x H,
//                                                         H.264 Annex B on standard output)
#include <windows.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "internal/agent/h264.h"
#include "internal/agent/testing/rtp_check.h"
#include "internal/agent/windows/testing/other_program.h"
#include "internal/agentproto/agentproto.h"
#include "internal/base/command.h"
#include "internal/base/fd.h"
#include "internal/base/testing/wine_path.h"
#include "internal/base/win32.h"

namespace kr::agent {
namespace {

using agentproto::Command;
using agentproto::Event;

std::string program;  // the host's executable, from the command line

class AgentProcess {
 public:
  explicit AgentProcess(const std::vector<std::string>& args = {}) {
    auto in = base::OpenPipe("agent-stdin");
    auto out = base::OpenPipe("agent-stdout");
    auto err = base::OpenPipe("agent-stderr");
    EXPECT_TRUE(in.ok() && out.ok() && err.ok());
    std::vector<std::string> argv = {program, "agent"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto pid = base::Spawn(argv, {}, {in->read.get(), out->write.get(), err->write.get()});
    EXPECT_TRUE(pid.ok()) << pid.status().text();
    if (pid.ok()) {
      process_ = base::Handle(
          ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE,
                        static_cast<DWORD>(*pid)));
    }
    in_ = std::move(in->write);
    out_ = std::move(out->read);
    err_ = std::move(err->read);
    reader_ = std::make_unique<agentproto::Reader>(out_.get());
    log_reader_ = std::thread([this] {
      char buf[4096];
      for (int n; (n = ::_read(err_.get(), buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mu_);
        log_.append(buf, static_cast<size_t>(n));
      }
    });
  }

  ~AgentProcess() {
    in_.Close();
    if (process_.valid() && ::WaitForSingleObject(process_.get(), 10000) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "the agent did not leave at the end of its input";
      ::TerminateProcess(process_.get(), 1);
    }
    out_.Close();
    log_reader_.join();
  }

  void Send(const Command& c) {
    const std::string line = agentproto::CommandLine(c);
    ASSERT_EQ(::_write(in_.get(), line.data(), static_cast<unsigned>(line.size())),
              static_cast<int>(line.size()));
  }
  void CloseInput() { in_.Close(); }

  // The exit code, once the agent has left (an agent that hangs fails the test with its log).
  DWORD Wait() {
    if (::WaitForSingleObject(process_.get(), 30000) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "the agent has not left after 30 s; its log:\n" << Log();
      ::TerminateProcess(process_.get(), 1);
      ::WaitForSingleObject(process_.get(), INFINITE);
    }
    DWORD code = 0;
    ::GetExitCodeProcess(process_.get(), &code);
    return code;
  }

  // The next event; video packets on the way are passed over.
  base::Result<Event> NextEvent() {
    for (;;) {
      auto f = reader_->Next();
      if (!f.ok()) return f.status();
      if (f->kind == agentproto::kEventFrame) return agentproto::DecodeEvent(f->payload);
    }
  }

  // The next complete access unit; an event on the way fails it.
  base::Result<std::vector<uint8_t>> NextAccessUnit() {
    testing::Depacketizer d;
    for (;;) {
      auto f = reader_->Next();
      if (!f.ok()) return f.status();
      if (f->kind != agentproto::kVideoFrame) {
        return base::Status::Error("event " + std::string(f->payload) + " before a picture");
      }
      auto p = testing::ParseRtp(
          std::span(reinterpret_cast<const uint8_t*>(f->payload.data()), f->payload.size()));
      if (!p.ok()) return p.status();
      auto au = d.Push(*p);
      if (!au.ok() || !au->empty()) return au;
    }
  }

  // What the agent logged so far.
  std::string Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  base::Handle process_;
  base::Fd in_, out_, err_;
  std::unique_ptr<agentproto::Reader> reader_;
  std::thread log_reader_;
  std::mutex mu_;
  std::string log_;
};

// Every command before this one has been handled once its answer, an "error", is back.
void Handled(AgentProcess& agent) {
  agent.Send({.t = "video", .w = 1, .h = 1});
  auto e = agent.NextEvent();
  ASSERT_TRUE(e.ok()) << e.status().text();
  ASSERT_EQ(e->t, "error");
}

TEST(AgentProgram, SaysHelloWithTheMonitorAndTheInputDesktopAndLeavesWhenInputEnds) {
  AgentProcess agent;
  auto hello = agent.NextEvent();
  ASSERT_TRUE(hello.ok()) << hello.status().text() << "\n" << agent.Log();
  // Wine shows the X screen (1024x768) as one primary monitor.
  EXPECT_EQ(hello->t, "hello");
  EXPECT_EQ(hello->w, 1024);
  EXPECT_EQ(hello->h, 768);
  ASSERT_EQ(hello->monitors.size(), 1u);
  EXPECT_EQ(hello->monitors[0].id, "0");
  EXPECT_TRUE(hello->monitors[0].primary);
  EXPECT_EQ(hello->monitor, "0");
  auto desktop = agent.NextEvent();
  ASSERT_TRUE(desktop.ok()) << desktop.status().text();
  EXPECT_EQ(*desktop, (Event{.t = "desktop", .name = "Default"}));
  agent.CloseInput();
  EXPECT_EQ(agent.Wait(), 0u);
}

// Its input stays open: the agent must cut its own read short to leave.
TEST(AgentProgram, QuitEndsTheAgentWhileItsInputStaysOpen) {
  AgentProcess agent;
  ASSERT_TRUE(agent.NextEvent().ok());
  ASSERT_TRUE(agent.NextEvent().ok());
  agent.Send({.t = "quit"});
  EXPECT_EQ(agent.Wait(), 0u);
}

TEST(AgentProgram, VideoStartsWithAKeyPictureAndKfAsksForAnother) {
  AgentProcess agent;
  ASSERT_TRUE(agent.NextEvent().ok());
  ASSERT_TRUE(agent.NextEvent().ok());
  agent.Send({.t = "video", .w = 1024, .h = 768, .fps = 10, .kbps = 2000, .stream = 1});
  auto first = agent.NextAccessUnit();
  ASSERT_TRUE(first.ok()) << first.status().text() << "\n" << agent.Log();
  EXPECT_TRUE(testing::HasNal(*first, kNalSps));
  EXPECT_TRUE(testing::HasIdr(*first));
  agent.Send({.t = "kf"});
  // The pictures already on their way may come first; the key picture follows within a few.
  bool key = false;
  for (int i = 0; i < 5 && !key; ++i) {
    auto au = agent.NextAccessUnit();
    ASSERT_TRUE(au.ok()) << au.status().text();
    key = testing::HasIdr(*au);
  }
  EXPECT_TRUE(key);

  agent.Send({.t = "video", .w = 1281, .h = 720, .stream = 2});
  base::Result<Event> e = base::Status::Error("none");
  do {
    e = agent.NextEvent();
  } while (e.ok() && e->t != "error");
  ASSERT_TRUE(e.ok()) << e.status().text();
  EXPECT_EQ(e->msg, "bad video size 1281x720");
}

TEST(AgentProgram, ThePointerGoesWhereTheMasterPoints) {
  AgentProcess agent;
  ASSERT_TRUE(agent.NextEvent().ok());
  ASSERT_TRUE(agent.NextEvent().ok());
  agent.Send({.t = "mm", .x = 0.25, .y = 0.5});
  Handled(agent);
  POINT p{};
  ASSERT_TRUE(::GetCursorPos(&p));
  EXPECT_EQ(p.x, 255);  // fractions of the last pixel: 0.25 of 1023, 0.5 of 767
  EXPECT_EQ(p.y, 383);
}

TEST(AgentProgram, ClipboardTextsTravelBothWays) {
  windows::testing::OtherProgram other;
  AgentProcess agent;
  ASSERT_TRUE(agent.NextEvent().ok());
  ASSERT_TRUE(agent.NextEvent().ok());

  agent.Send({.t = "clip", .text = "from the master: é€😀"});
  other.WaitForText("from the master: é€😀");

  other.Copy("from the PC\r\nline 2");
  auto e = agent.NextEvent();
  ASSERT_TRUE(e.ok()) << e.status().text();
  EXPECT_EQ(*e, (Event{.t = "clip", .text = "from the PC\r\nline 2"}));
}

// The log is the host's to re-log line by line: lines end in a line feed alone.
TEST(AgentProgram, TheLogIsLinesOfText) {
  AgentProcess agent;
  ASSERT_TRUE(agent.NextEvent().ok());
  ASSERT_TRUE(agent.NextEvent().ok());
  Handled(agent);  // logs the video's error
  agent.CloseInput();
  agent.Wait();
  const std::string log = agent.Log();
  EXPECT_NE(log.find("level=ERROR msg=video err=\"bad video size 1x1\"\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find('\r'), std::string::npos) << log;
}

}  // namespace

// The stream mode: the agent's first `count` pictures at w x h.
int WriteStream(int w, int h, int count) {
  ::_setmode(1, _O_BINARY);
  AgentProcess agent;
  for (int i = 0; i < 2; ++i) {
    if (!agent.NextEvent().ok()) return 1;
  }
  agent.Send({.t = "video", .w = w, .h = h, .fps = 10, .kbps = 2000, .stream = 1});
  for (int i = 0; i < count; ++i) {
    auto au = agent.NextAccessUnit();
    if (!au.ok()) {
      std::fprintf(stderr, "%s\n", au.status().text().c_str());
      return 1;
    }
    std::fwrite(au->data(), 1, au->size(), stdout);
  }
  std::fflush(stdout);
  agent.Send({.t = "quit"});
  return agent.Wait() == 0 ? 0 : 1;
}

}  // namespace kr::agent

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const bool stream = argc == 6 && std::string(argv[2]) == "-stream";
  if (argc != 2 && !stream) {
    std::fprintf(stderr, "usage: agent_exe_test PROGRAM.exe [gtest flags | -stream W H COUNT]\n");
    return 2;
  }
  kr::agent::program = kr::base::testing::WinePath(argv[1]);
  if (stream)
    return kr::agent::WriteStream(std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  return RUN_ALL_TESTS();
}
