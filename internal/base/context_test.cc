/*
 * Checks how cancellation and deadlines travel through a tree of contexts. Each test derives
 * contexts from the background one, ends one by a cancel call or by moving a fake clock, then
 * looks at its relatives. Time moves only when a test advances the clock, so deadlines are checked
 * to the millisecond without waiting.
 */
#include "internal/base/context.h"

#include <gtest/gtest.h>

#include "internal/base/clock.h"

namespace kr::base {
namespace {

TEST(Context, CancelReachesChildrenButNotParentOrDetached) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  Context detached = WithoutCancel(child);

  // Cancelling the middle of the chain shows both directions at once: the grandchild ends too,
  // while the parent and the detached context go on.
  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err().text(), "context canceled");
  EXPECT_FALSE(detached.Done());
  EXPECT_TRUE(detached.Err().ok());
  cancel_parent();
  cancel_grandchild();
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err().code(), Status::Code::kCanceled);
  cancel_child();
}

TEST(Context, DeadlineOnFakeClock) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), clock, std::chrono::seconds(15));
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_EQ(*child.Deadline(), clock.Now() + std::chrono::seconds(15));
  // 14999 ms plus 1 ms makes exactly 15 s, so a deadline counts as passed once the clock equals
  // it.
  clock.Advance(std::chrono::milliseconds(14999));
  EXPECT_FALSE(ctx.Done());
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(child.Err().text(), "context deadline exceeded");
  cancel_child();
  cancel();
}

TEST(Context, LaterDeadlineThanParentKeepsParents) {
  FakeClock clock;
  auto [parent, c1] = WithTimeout(Context::Background(), clock, std::chrono::seconds(1));
  auto [child, c2] = WithTimeout(parent, clock, std::chrono::seconds(10));
  // The nearer deadline wins: the parent's 1 s against the 10 s asked for.
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(child.Done());
  c1();
  c2();
}

TEST(Context, CancelBeforeDeadlineStopsTheTimer) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), clock, std::chrono::seconds(5));
  EXPECT_EQ(clock.PendingTimers(), 1u);
  // Cancelling must take the timer off the clock, and the reason is then cancellation, not the
  // deadline.
  cancel();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_EQ(ctx.Err().code(), Status::Code::kCanceled);
}

}  // namespace
}  // namespace kr::base
