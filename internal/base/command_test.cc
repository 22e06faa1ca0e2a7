/*
 * Runs small POSIX programs through RunCommand and Child to check what they inherit, what comes
 * back from them, and how a cancelled context ends them.
 */
#include "internal/base/command.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>

#include "internal/base/clock.h"

namespace kr::base {
namespace {

TEST(CommandTest, ExitStatusAndOutput) {
  // Both streams share one pipe, so the output keeps the order in which the shell writes.
  auto r = RunCommand(Context::Background(),
                      {"sh", "-c", "echo out; echo err >&2; echo $KR_X; exit 3"}, {{"KR_X", "x"}});
  ASSERT_TRUE(r.ok()) << r.status().text();
  EXPECT_EQ(r->exit_status, 3);
  EXPECT_EQ(r->output, "out\nerr\nx\n");
}

// A host blocks SIGINT and SIGTERM for its signal watcher and ignores SIGPIPE; its children
// (the agent, zenity) must not inherit either, or kill and logout cannot end them.
TEST(CommandTest, ChildrenStartWithNoSignalBlockedOrIgnored) {
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, &old), 0);
  struct sigaction ignore = {}, old_pipe;
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  auto r = RunCommand(Context::Background(), {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"});
  // The mask and the SIGPIPE action belong to the test itself, so they are put back before the
  // result is checked: a failed ASSERT returns at once.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(r.ok()) << r.status().text();
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(r->output.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2)
      << r->output;
  // Signal n is bit n - 1 of the mask: SIGINT, 2, gives 0x2 and SIGTERM, 15, gives 0x4000.
  const auto bit = [](int sig) { return 1ULL << (sig - 1); };
  EXPECT_EQ(blocked, 0u);
  EXPECT_EQ(ignored & (bit(SIGINT) | bit(SIGTERM) | bit(SIGPIPE) | bit(SIGHUP)), 0u);
}

TEST(CommandTest, AMissingProgramIsAnError) {
  auto r = RunCommand(Context::Background(), {"kr-no-such-program"});
  EXPECT_FALSE(r.ok());
}

TEST(CommandTest, TheEndOfTheContextKillsTheChild) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto child = Child::Start({"sleep", "600"});
  ASSERT_TRUE(child.ok());
  cancel();
  // The context has already ended, so Wait kills the child and returns without joining the reaper;
  // the check on Exited then shows that the child was reaped.
  auto r = (*child)->Wait(ctx);
  EXPECT_EQ(r.status().code(), Status::Code::kCanceled);
  EXPECT_EQ(WaitAny(Context::Background(), {&(*child)->Exited()}), 0);
}

}  // namespace
}  // namespace kr::base
