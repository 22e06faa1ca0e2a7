/*
 * Checks timers, tickers and sleeps against a fake clock that the tests move by hand with Advance,
 * so an eight-hour sleep needs no real waiting. The last test runs one callback on the real clock
 * and waits on a channel for it.
 */
#include "internal/base/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace kr::base {
namespace {

using std::chrono::seconds;

TEST(FakeClock, FiresTimersInOrderAtTheirOwnTimes) {
  FakeClock clock;
  const Time start = clock.Now();
  std::vector<std::pair<int, Duration>> fired;
  // The timers are created out of order and each callback reads the clock as it runs: one jump of
  // ten seconds must still show 1 s and 2 s, not 10 s.
  auto t2 = clock.AfterFunc(seconds(2), [&] { fired.push_back({2, clock.Now() - start}); });
  auto t1 = clock.AfterFunc(seconds(1), [&] { fired.push_back({1, clock.Now() - start}); });
  auto t3 = clock.AfterFunc(seconds(3), [&] { fired.push_back({3, clock.Now() - start}); });
  EXPECT_TRUE(t3->Stop());
  EXPECT_FALSE(t3->Stop());
  clock.Advance(seconds(10));
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0], std::make_pair(1, Duration(seconds(1))));
  EXPECT_EQ(fired[1], std::make_pair(2, Duration(seconds(2))));
  EXPECT_EQ(clock.Now() - start, seconds(10));
  EXPECT_FALSE(t1->Stop());  // already fired
}

TEST(FakeClock, TickerTicksOncePerPeriodAndDropsUnreadTicks) {
  FakeClock clock;
  Ticker ticker(clock, seconds(5));
  clock.Advance(seconds(5));
  EXPECT_TRUE(ticker.C().TryRecv());
  clock.Advance(seconds(20));  // four ticks, three dropped: capacity one
  EXPECT_TRUE(ticker.C().TryRecv());
  EXPECT_FALSE(ticker.C().TryRecv());
  ticker.Stop();
  clock.Advance(seconds(5));
  EXPECT_FALSE(ticker.C().TryRecv());
}

TEST(FakeClock, TimerResetRearmsAndDrains) {
  FakeClock clock;
  Timer t(clock, seconds(1));
  clock.Advance(seconds(1));
  EXPECT_TRUE(t.C().Ready());
  // Ready left the first tick in the channel, so Reset has to discard it; the new one is due at 1
  // + 3 = 4 s.
  t.Reset(seconds(3));
  EXPECT_FALSE(t.C().Ready());
  clock.Advance(seconds(2));
  EXPECT_FALSE(t.C().Ready());
  clock.Advance(seconds(1));
  EXPECT_TRUE(t.C().TryRecv());
}

TEST(FakeClock, SleepInAnotherTaskEndsWhenTheTestAdvances) {
  FakeClock clock;
  Status slept = Status::Error("not yet");
  std::jthread sleeper(
      [&] { slept = SleepFor(Context::Background(), clock, std::chrono::hours(8)); });
  // Advancing before the sleeper has set its timer would start its eight hours from the later
  // time, and the join would never return.
  clock.WaitForTimers(1);
  clock.Advance(std::chrono::hours(8));
  sleeper.join();
  EXPECT_TRUE(slept.ok());
}

TEST(RealClock, AfterFuncRuns) {
  Chan<int> c(1);
  auto t = RealClock().AfterFunc(std::chrono::milliseconds(1), [&] { c.TrySend(1); });
  EXPECT_EQ(*c.Recv(Context::Background()), 1);
}

}  // namespace
}  // namespace kr::base
