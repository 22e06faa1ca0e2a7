/*
 * Tests TaskGroup's count and waiting with a task held open by a channel, then a start from inside
 * a task.
 */
#include "internal/base/task_group.h"

#include <gtest/gtest.h>

#include "internal/base/chan.h"

namespace kr::base {
namespace {

TEST(TaskGroup, WaitsForTasksAndReapsFinishedOnes) {
  TaskGroup g;
  Chan<int> release(1), started(8);
  g.Go([&] {
    started.TrySend(1);
    (void)release.Recv(Context::Background());
  });
  (void)started.Recv(Context::Background());
  EXPECT_EQ(g.Running(), 1u);
  // The task is still blocked on `release`, so this must time out.
  EXPECT_FALSE(g.WaitFor(std::chrono::milliseconds(1)));
  release.TrySend(1);
  EXPECT_TRUE(g.WaitFor(std::chrono::hours(1)));
  // A task may start another.
  g.Go([&] { g.Go([&] { started.TrySend(2); }); });
  EXPECT_EQ(*started.Recv(Context::Background()), 2);
}

}  // namespace
}  // namespace kr::base
