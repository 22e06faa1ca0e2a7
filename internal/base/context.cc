/*
 * Keeps contexts as a tree of shared states: a child holds its parent strongly, the parent holds
 * it weakly. Cancel marks a state done, wakes its waiters, stops its timer, then passes the same
 * error down to the children. A deadline is a clock timer that calls Cancel.
 */
#include "internal/base/context.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "internal/base/clock.h"

namespace kr::base {

struct Context::State : Waitable {
  explicit State(bool can_end) : cancellable(can_end) {}

  bool Ready() const override {
    std::lock_guard lock(mu);
    return done;
  }

  void Cancel(const Status& why) {
    std::vector<std::weak_ptr<State>> kids;
    std::unique_ptr<TimerHandle> t;
    {
      std::lock_guard lock(mu);
      // The first cancel wins: later ones leave err as it is.
      if (done) return;
      done = true;
      err = why;
      kids.swap(children);
      t = std::move(timer);
    }
    // From here on mu must be free: each child's Cancel calls Forget on this state, which locks mu
    // again and would deadlock.
    Notify();
    if (t) t->Stop();
    for (auto& k : kids) {
      if (auto c = k.lock()) c->Cancel(why);
    }
    if (parent) parent->Forget(this);
  }

  // Registers a child, or cancels it at once when this context already ended.
  void Adopt(const std::shared_ptr<State>& child) {
    // A background context never ends, so it keeps no list of children that would grow with the
    // program's life.
    if (!cancellable) return;
    Status why;
    {
      std::lock_guard lock(mu);
      if (!done) {
        std::erase_if(children, [](const auto& w) { return w.expired(); });
        children.push_back(child);
        return;
      }
      why = err;
    }
    child->Cancel(why);
  }

  void Forget(const State* child) {
    std::lock_guard lock(mu);
    std::erase_if(children, [&](const auto& w) {
      auto c = w.lock();
      return !c || c.get() == child;
    });
  }

  const bool cancellable;
  mutable std::mutex mu;
  bool done = false;
  Status err;
  std::optional<Time> deadline;
  std::shared_ptr<State> parent;
  std::vector<std::weak_ptr<State>> children;
  std::unique_ptr<TimerHandle> timer;
};

Context Context::Background() {
  static const auto background = std::make_shared<State>(false);
  return Context(background);
}

bool Context::Done() const { return s_->Ready(); }

Status Context::Err() const {
  std::lock_guard lock(s_->mu);
  return s_->err;
}

const Waitable& Context::DoneSignal() const { return *s_; }

std::optional<Time> Context::Deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>(true);
  s->parent = parent.s_;
  s->deadline = parent.Deadline();
  parent.s_->Adopt(s);
  return {Context(s), [s] { s->Cancel(Status::Canceled()); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock& clock, Time deadline) {
  auto pd = parent.Deadline();
  // With a parent due at 5 s and 8 s asked for, the child takes the parent's 5 s and needs no
  // timer of its own.
  if (pd && *pd <= deadline) return WithCancel(parent);
  auto [ctx, cancel] = WithCancel(parent);
  auto s = ctx.s_;
  {
    std::lock_guard lock(s->mu);
    s->deadline = deadline;
  }
  // The state owns the timer, so a strong pointer in the callback would have the two keep each
  // other alive.
  std::weak_ptr<Context::State> weak = s;
  auto timer = clock.AfterFunc(deadline - clock.Now(), [weak] {
    if (auto st = weak.lock()) st->Cancel(Status::DeadlineExceeded());
  });
  std::lock_guard lock(s->mu);
  // The parent or the timer may have ended s before the timer was stored; that Cancel found none
  // to stop, so it is stopped here.
  if (s->done) {
    timer->Stop();
  } else {
    s->timer = std::move(timer);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock& clock, Duration timeout) {
  return WithDeadline(parent, clock, clock.Now() + timeout);
}

Context WithoutCancel(const Context&) { return Context::Background(); }

}  // namespace kr::base
