/*
 * Blocks one thread on several sources through a single Waiter on its stack, which WaitAny
 * registers with each of them. Notify marks the waiter woken, and WaitAny then looks at every
 * source again.
 */
#include "internal/base/waitable.h"

#include <algorithm>

#include "internal/base/context.h"

namespace kr::base {

void Waitable::Notify() const {
  std::lock_guard lock(waiters_mu_);
  for (Waiter* w : waiters_) {
    std::lock_guard wl(w->mu);
    w->woken = true;
    // Both locks are still held here; Remove needs waiters_mu_, so the waiter cannot leave
    // WaitAny's stack during the call.
    w->cv.notify_one();
  }
}

void Waitable::Add(Waiter* w) const {
  std::lock_guard lock(waiters_mu_);
  waiters_.push_back(w);
}

void Waitable::Remove(Waiter* w) const {
  std::lock_guard lock(waiters_mu_);
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w));
}

int WaitAny(const Context& ctx, std::initializer_list<const Waitable*> sources) {
  const Waitable& done = ctx.DoneSignal();
  Waitable::Waiter waiter;
  // Register before looking, so a change between the look and the wait is not missed.
  done.Add(&waiter);
  for (const Waitable* s : sources) s->Add(&waiter);
  int result = -1;
  for (;;) {
    if (done.Ready()) break;
    int i = 0;
    for (const Waitable* s : sources) {
      if (s->Ready()) {
        result = i;
        break;
      }
      i++;
    }
    if (result >= 0) break;
    std::unique_lock lock(waiter.mu);
    waiter.cv.wait(lock, [&] { return waiter.woken; });
    // Cleared before looking again, so a later change sets it anew and the next wait returns at
    // once.
    waiter.woken = false;
  }
  done.Remove(&waiter);
  for (const Waitable* s : sources) s->Remove(&waiter);
  return result;
}

}  // namespace kr::base
