#include "cmd/host/signal_watcher.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kr::cmd {
namespace {

// In a child process, so the signals and the exit are its own: the first SIGTERM asks for the
// orderly stop, the second ends the process at once.
TEST(SignalWatcher, FirstSignalCancelsSecondEndsAtOnce) {
  int stopping[2];
  ASSERT_EQ(::pipe(stopping), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(stopping[0]);
    SignalWatcher signals;
    signals.Start([fd = stopping[1]] { (void)::write(fd, "c", 1); });
    (void)::write(stopping[1], "r", 1);  // watching
    ::pause();  // the signals are blocked: only the watcher's exit ends this
    std::_Exit(0);
  }
  ::close(stopping[1]);
  char c = 0;
  ASSERT_EQ(::read(stopping[0], &c, 1), 1);
  ASSERT_EQ(c, 'r');
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_EQ(::read(stopping[0], &c, 1), 1);
  EXPECT_EQ(c, 'c');  // cancelled by the first
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
  ::close(stopping[0]);
}

}  // namespace
}  // namespace kr::cmd
