/*
 * Runs delayed functions on a real or a fake clock and builds timers, tickers and sleeping on top.
 * Both clocks queue shared entries by deadline, and the entry's pending flag decides whether it
 * fires or is stopped. The real clock serves its queue from one thread; the fake one serves it
 * inside Advance. Functions run with the clock's lock released, so they may arm further timers.
 */
#include "internal/base/clock.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

namespace kr::base {
namespace {

// One armed function, shared between its handle and the clock's queue.
struct Entry {
  std::function<void()> fn;
  std::atomic<bool> pending{true};  // neither fired nor stopped
};

class EntryHandle final : public TimerHandle {
 public:
  explicit EntryHandle(std::shared_ptr<Entry> e) : e_(std::move(e)) {}
  // The exchange lets just one side see true: either this call, and the function never runs, or
  // the clock, and this returns false.
  bool Stop() override { return e_->pending.exchange(false); }

 private:
  std::shared_ptr<Entry> e_;
};

// The system clock with one timer thread for every AfterFunc of the process.
class SystemClock final : public Clock {
 public:
  SystemClock() : thread_([this](std::stop_token st) { Loop(st); }) {}
  ~SystemClock() override {
    {
      // Under the lock, or the loop may check for the stop just before and then sleep through
      // the notification (a process hanging at exit).
      std::lock_guard lock(mu_);
      thread_.request_stop();
    }
    cv_.notify_all();
  }

  Time Now() override { return std::chrono::system_clock::now(); }

  std::unique_ptr<TimerHandle> AfterFunc(Duration d, std::function<void()> fn) override {
    auto e = std::make_shared<Entry>();
    e->fn = std::move(fn);
    {
      std::lock_guard lock(mu_);
      // Deadlines use the steady clock, so setting the system time does not move them, although
      // Now reports system time.
      queue_.emplace(std::chrono::steady_clock::now() + d, e);
    }
    // The new entry may be due before the one the loop is sleeping for, so the loop has to look
    // again.
    cv_.notify_all();
    return std::make_unique<EntryHandle>(e);
  }

 private:
  void Loop(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (queue_.empty()) {
        // Needs no predicate: after each wakeup, spurious or not, the loop checks the stop request
        // and the queue afresh.
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (first->first > std::chrono::steady_clock::now()) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto e = first->second;
      queue_.erase(first);
      if (!e->pending.exchange(false)) continue;
      // A function that arms a timer, as a Ticker's does, takes this mutex again and would
      // deadlock if it were still held.
      lock.unlock();
      e->fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<Entry>> queue_;
  std::jthread thread_;  // last: starts after the members it uses exist
};

}  // namespace

Clock& RealClock() {
  static SystemClock clock;
  return clock;
}

struct FakeClock::State {
  std::mutex mu;
  std::condition_variable added;
  Time now;
  std::multimap<Time, std::shared_ptr<Entry>> queue;

  size_t PendingLocked() {
    size_t n = 0;
    // Stopped entries stay queued until their deadline is reached, so the queue's size would count
    // too many.
    for (auto& [t, e] : queue) n += e->pending ? 1 : 0;
    return n;
  }
};

FakeClock::FakeClock(Time start) : state_(std::make_shared<State>()) { state_->now = start; }
FakeClock::FakeClock() : FakeClock(Time(std::chrono::seconds(1740824430))) {}
FakeClock::~FakeClock() = default;

Time FakeClock::Now() {
  std::lock_guard lock(state_->mu);
  return state_->now;
}

std::unique_ptr<TimerHandle> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  auto e = std::make_shared<Entry>();
  e->fn = std::move(fn);
  {
    std::lock_guard lock(state_->mu);
    // A negative delay counts as zero, so a deadline never lies before the current time.
    state_->queue.emplace(state_->now + std::max(d, Duration(0)), e);
  }
  state_->added.notify_all();
  return std::make_unique<EntryHandle>(e);
}

// The queue is looked up afresh in each round, so timers armed by a function also fire if they
// fall due by the target. With a 10 s ticker just armed, advancing 35 s fires at 10, 20 and 30 s,
// then leaves the time at 35 s.
void FakeClock::Advance(Duration d) {
  std::unique_lock lock(state_->mu);
  const Time target = state_->now + d;
  for (;;) {
    auto first = state_->queue.begin();
    if (first == state_->queue.end() || first->first > target) break;
    // Copied before the erase, which destroys the queue's own pair.
    auto [when, e] = *first;
    state_->queue.erase(first);
    if (!e->pending.exchange(false)) continue;
    state_->now = when;
    lock.unlock();
    e->fn();
    lock.lock();
  }
  state_->now = target;
}

size_t FakeClock::PendingTimers() {
  std::lock_guard lock(state_->mu);
  return state_->PendingLocked();
}

void FakeClock::WaitForTimers(size_t n) {
  std::unique_lock lock(state_->mu);
  state_->added.wait(lock, [&] { return state_->PendingLocked() >= n; });
}

void FakeClock::WaitForTimer(Duration d) {
  std::unique_lock lock(state_->mu);
  state_->added.wait(lock, [&] {
    for (auto& [t, e] : state_->queue) {
      if (e->pending && t == state_->now + d) return true;
    }
    return false;
  });
}

Timer::Timer(Clock& clock, Duration d) : clock_(clock), c_(std::make_shared<Chan<Time>>(1)) {
  Reset(d);
}

Timer::~Timer() { Stop(); }

bool Timer::Stop() { return handle_ && handle_->Stop(); }

void Timer::Reset(Duration d) {
  Stop();
  while (c_->TryRecv()) {
  }
  // The function shares ownership of the channel, so one already running when the Timer is
  // destroyed still has a channel to send to.
  handle_ = clock_.AfterFunc(d, [c = c_, &clock = clock_] { c->TrySend(clock.Now()); });
}

Ticker::Ticker(Clock& clock, Duration period) : state_(std::make_shared<State>(clock, period)) {
  // Holds back a first tick that fires before Arm has stored the handle, since the tick takes the
  // same lock.
  std::lock_guard lock(state_->mu);
  Arm(state_);
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  std::lock_guard lock(state_->mu);
  state_->stopped = true;
  if (state_->handle) state_->handle->Stop();
}

void Ticker::Arm(const std::shared_ptr<State>& s) {
  // A strong pointer would form a cycle, from the state through its handle and entry to the
  // function and back, and keep the state alive.
  std::weak_ptr<State> weak = s;
  s->handle = s->clock.AfterFunc(s->period, [weak] {
    auto st = weak.lock();
    if (!st) return;
    std::lock_guard lock(st->mu);
    // Catches a tick that had begun when Stop was called, too late for the handle to prevent it;
    // it neither sends nor arms again.
    if (st->stopped) return;
    st->c.TrySend(st->clock.Now());
    Arm(st);
  });
}

Status SleepFor(const Context& ctx, Clock& clock, Duration d) {
  Timer t(clock, d);
  // When the context ends first, leaving the function destroys the Timer, which stops it.
  if (WaitAny(ctx, {&t.C()}) < 0) return ctx.Err();
  return Status::OK();
}

}  // namespace kr::base
