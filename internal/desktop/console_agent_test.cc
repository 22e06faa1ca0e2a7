// Starting the agent as the Windows service does, under Wine, which runs it as ourselves in the
// one session it has: the agent program must answer on the pipes and leave on "quit".
//
// Usage: console_agent_test PROGRAM.exe [gtest flags]
#include "internal/desktop/console_agent.h"

#include <gtest/gtest.h>

#include "internal/agentproto/agentproto.h"
#include "internal/base/testing/wine_path.h"

namespace kr::desktop {
namespace {

std::string program;  // the host's executable, from the command line

TEST(ConsoleAgent, TheAgentStartsInTheConsoleSessionAndAnswersOnItsPipes) {
  auto agent = StartConsoleAgent("0", program);
  ASSERT_TRUE(agent.ok()) << agent.status().text();
  EXPECT_EQ(agent->session, ::WTSGetActiveConsoleSessionId());

  agentproto::Reader reader(agent->out.get());
  auto frame = reader.Next();
  ASSERT_TRUE(frame.ok()) << frame.status().text();
  auto hello = agentproto::DecodeEvent(frame->payload);
  ASSERT_TRUE(hello.ok());
  EXPECT_EQ(hello->t, "hello");
  EXPECT_EQ(hello->monitor, "0");

  const std::string quit = agentproto::CommandLine({.t = "quit"});
  ASSERT_EQ(::_write(agent->in.get(), quit.data(), static_cast<unsigned>(quit.size())),
            static_cast<int>(quit.size()));
  ASSERT_EQ(::WaitForSingleObject(agent->process.get(), 30000), WAIT_OBJECT_0);
  DWORD code = 1;
  ::GetExitCodeProcess(agent->process.get(), &code);
  EXPECT_EQ(code, 0u);
}

TEST(ConsoleAgent, AProgramThatCannotStartIsAnAgentStartError) {
  auto agent = StartConsoleAgent("", "Z:\\nowhere\\kestavine-remote-host.exe");
  ASSERT_FALSE(agent.ok());
  EXPECT_EQ(agent.status().text().rfind("agent start: start Z:\\nowhere\\", 0), 0u)
      << agent.status().text();
}

}  // namespace
}  // namespace kr::desktop

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: console_agent_test PROGRAM.exe [gtest flags]\n");
    return 2;
  }
  kr::desktop::program = kr::base::testing::WinePath(argv[1]);
  return RUN_ALL_TESTS();
}
