// Clock: where time comes from. RealClock() is the system's; FakeClock moves only when a test
// says so, so logic with long timers (hours of waiting, minutes of lock-out) is tested in
// microseconds without sleeping.
//
// AfterFunc runs a function once after a delay, on a thread of the clock's (real clock: its
// timer thread; fake clock: the thread that calls Advance). Those functions must be short and
// must not wait: cancel a context, TrySend on a channel. Timer and Ticker wrap that into a
// Waitable channel for task loops.
//
// Thread-safety: every method of every class here may be called from any thread.
#pragma once

#include <functional>
#include <memory>

#include "internal/base/chan.h"
#include "internal/base/time.h"

namespace kr::base {

// A pending AfterFunc. Destroying it does not stop it; Stop does.
class TimerHandle {
 public:
  virtual ~TimerHandle() = default;
  // Prevents the function from running; false when it already ran or was stopped.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
  [[nodiscard]] virtual std::unique_ptr<TimerHandle> AfterFunc(Duration d,
                                                               std::function<void()> fn) = 0;
  Duration Since(Time t) { return Now() - t; }
};

// The system clock; lives for the whole process.
Clock& RealClock();

// A clock that stands still until Advance. Timers fire in deadline order during Advance, each
// with Now() set to its own deadline.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start);
  FakeClock();  // starts at 2025-03-01T10:20:30Z
  ~FakeClock() override;

  Time Now() override;
  [[nodiscard]] std::unique_ptr<TimerHandle> AfterFunc(Duration d,
                                                       std::function<void()> fn) override;

  // Moves time forward by d, running every timer that falls due on the way.
  void Advance(Duration d);
  // Number of timers armed and not yet fired or stopped.
  size_t PendingTimers();
  // Blocks until at least n timers are pending: lets a test wait until the code under test
  // has armed its timers before it advances the clock.
  void WaitForTimers(size_t n);
  // Blocks until a pending timer falls due exactly d from now: waits for one particular timer
  // when others come and go.
  void WaitForTimer(Duration d);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A one-shot timer whose channel C() receives the firing time.
class Timer {
 public:
  Timer(Clock& clock, Duration d);
  ~Timer();
  Chan<Time>& C() { return *c_; }
  bool Stop();
  // Stops the timer, drains its channel, and arms it anew.
  void Reset(Duration d);

 private:
  Clock& clock_;
  std::shared_ptr<Chan<Time>> c_;
  std::unique_ptr<TimerHandle> handle_;
};

// A ticker whose channel C() receives a tick every period; a tick that finds the previous one
// unread is dropped.
class Ticker {
 public:
  Ticker(Clock& clock, Duration period);
  ~Ticker();
  Chan<Time>& C() { return state_->c; }
  void Stop();

 private:
  struct State {
    explicit State(Clock& c, Duration p) : clock(c), period(p) {}
    Clock& clock;
    Duration period;
    Chan<Time> c{1};
    std::mutex mu;
    bool stopped = false;
    std::unique_ptr<TimerHandle> handle;
  };
  static void Arm(const std::shared_ptr<State>& s);
  std::shared_ptr<State> state_;
};

// Waits for d on the clock; fails with the context's error when it ends first.
Status SleepFor(const Context& ctx, Clock& clock, Duration d);

}  // namespace kr::base
