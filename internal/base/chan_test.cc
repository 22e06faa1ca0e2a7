/*
 * Checks the queue's order, limits and closing on one thread, then its waiting with a second
 * thread. The threaded tests hold whichever side runs first, so they need no sleeps.
 */
#include "internal/base/chan.h"

#include <gtest/gtest.h>

#include <thread>

namespace kr::base {
namespace {

TEST(Chan, TrySendDropsWhenFullAndKeepsOrder) {
  Chan<int> c(2);
  EXPECT_TRUE(c.TrySend(1));
  EXPECT_TRUE(c.TrySend(2));
  EXPECT_FALSE(c.TrySend(3));
  EXPECT_EQ(*c.TryRecv(), 1);
  EXPECT_EQ(*c.TryRecv(), 2);
  EXPECT_FALSE(c.TryRecv());
}

TEST(Chan, CloseDrainsThenReportsClosed) {
  Chan<std::string> c(4);
  ASSERT_TRUE(c.TrySend("a"));
  c.Close();
  // Closing refuses new values at once, though three places are still free, while "a" can still be
  // received.
  EXPECT_FALSE(c.TrySend("b"));
  auto ctx = Context::Background();
  EXPECT_EQ(*c.Recv(ctx), "a");
  auto r = c.Recv(ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), Status::Code::kClosed);
  EXPECT_EQ(c.Send(ctx, "c").code(), Status::Code::kClosed);
}

TEST(Chan, RecvWakesOnSendFromAnotherThread) {
  Chan<int> c(1);
  std::jthread t([&] { EXPECT_TRUE(c.Send(Context::Background(), 7).ok()); });
  EXPECT_EQ(*c.Recv(Context::Background()), 7);
}

TEST(Chan, RecvAndSendEndWithTheirContext) {
  Chan<int> c(1);
  ASSERT_TRUE(c.TrySend(1));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The cancel may come before or during the Send; the channel stays full, so both end in
  // kCanceled.
  std::jthread t([&, cancel = cancel] { cancel(); });
  EXPECT_EQ(c.Send(ctx, 2).code(), Status::Code::kCanceled);
  Chan<int> empty(1);
  EXPECT_EQ(empty.Recv(ctx).status().code(), Status::Code::kCanceled);
}

TEST(Chan, SendWaitsForRoom) {
  Chan<int> c(1);
  ASSERT_TRUE(c.TrySend(1));
  // The 2 can enter only after the 1 is taken, which fixes the order of the receives.
  std::jthread t([&] { EXPECT_TRUE(c.Send(Context::Background(), 2).ok()); });
  EXPECT_EQ(*c.Recv(Context::Background()), 1);
  EXPECT_EQ(*c.Recv(Context::Background()), 2);
}

TEST(WaitAny, ReturnsFirstReadySourceOrMinusOneWhenContextEnds) {
  Chan<int> a(1), b(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE(b.TrySend(5));
  EXPECT_EQ(WaitAny(ctx, {&a, &b}), 1);
  // Both are ready now, and the lower index is returned.
  ASSERT_TRUE(a.TrySend(4));
  EXPECT_EQ(WaitAny(ctx, {&a, &b}), 0);
  cancel();
  EXPECT_EQ(WaitAny(ctx, {&a, &b}), -1);  // an ended context wins
}

TEST(WaitAny, WakesWhenAnySourceBecomesReady) {
  Chan<int> a(1), b(1);
  // Closing without a value is enough to make a channel ready.
  std::jthread t([&] { b.Close(); });
  EXPECT_EQ(WaitAny(Context::Background(), {&a, &b}), 1);
}

}  // namespace
}  // namespace kr::base
