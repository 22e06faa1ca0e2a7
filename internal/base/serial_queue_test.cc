/*
 * Tests SerialQueue's order, its limit and its closing, then Notification by itself. Notifications
 * rather than sleeps hold a job in place, so the full-queue case does not depend on timing.
 */
#include "internal/base/serial_queue.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/base/notification.h"

namespace kr::base {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueue, RunsJobsInOrderAndDrainRunsWhatWasQueued) {
  std::vector<int> ran;  // touched only by the queue's task until Drain returns
  SerialQueue q(16);
  for (int i = 0; i < 10; i++) ASSERT_TRUE(q.TryPost([&ran, i] { ran.push_back(i); }));
  ASSERT_TRUE(q.Drain(60s));
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_FALSE(q.TryPost([] {}));
  EXPECT_TRUE(q.Post(Context::Background(), [] {}).IsClosed());
}

TEST(SerialQueue, PostWaitsForRoomWhileAJobRuns) {
  // Declared before the queue, so destroyed after it: the queue's destructor joins the task whose
  // job uses both.
  Notification release, started;
  SerialQueue q(1);
  ASSERT_TRUE(q.TryPost([&] {
    started.Notify();
    release.WaitForNotification(Context::Background());
  }));
  // Once the first job has started it has left the channel, so the single place is free for the
  // next one.
  ASSERT_TRUE(started.WaitForNotification(Context::Background()));
  ASSERT_TRUE(q.TryPost([] {}));   // the queue's one place
  EXPECT_FALSE(q.TryPost([] {}));  // full
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The queue is full and the context already cancelled, so Post has to give up instead of
  // waiting.
  EXPECT_TRUE(q.Post(ctx, [] {}).IsContextEnd());
  release.Notify();
  // The blocked job can now end, and the task takes the queued one, which makes room for this
  // post.
  EXPECT_TRUE(q.Post(Context::Background(), [] {}).ok());
}

TEST(Notification, WakesEveryWaiterOnceNotified) {
  Notification n;
  EXPECT_FALSE(n.HasBeenNotified());
  std::thread waiter([&] { EXPECT_TRUE(n.WaitForNotification(Context::Background())); });
  n.Notify();
  n.Notify();
  waiter.join();
  EXPECT_TRUE(n.HasBeenNotified());
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Notification never;
  EXPECT_FALSE(never.WaitForNotification(ctx));
}

}  // namespace
}  // namespace kr::base
