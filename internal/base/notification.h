// Notification: a one-shot event. Notify marks it once and for all; tasks wait for it with
// WaitForNotification or, beside other sources, with WaitAny. It says "this happened" where a
// channel would have to pretend to carry a value.
//
// Thread-safety: every method may be called from any thread; Notify more than once is harmless.
#pragma once

#include <atomic>

#include "internal/base/context.h"
#include "internal/base/waitable.h"

namespace kr::base {

class Notification : public Waitable {
 public:
  void Notify() {
    if (!done_.exchange(true)) Waitable::Notify();
  }
  bool HasBeenNotified() const { return done_.load(); }
  // Waits for Notify; false when ctx ends first.
  bool WaitForNotification(const Context& ctx) const { return WaitAny(ctx, {this}) == 0; }
  bool Ready() const override { return done_.load(); }

 private:
  std::atomic<bool> done_{false};
};

}  // namespace kr::base
