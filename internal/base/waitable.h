// Waitable: something a task can wait on, alone or together with others.
//
// Channels, contexts and timers are Waitables. WaitAny blocks until one of several becomes ready
// or the context ends; the caller then takes what is ready (TryRecv on a channel). This is the
// one waiting primitive of the code base, so a task never holds a lock while it waits.
//
// Thread-safety: Ready() and Notify() may be called from any thread.
#pragma once

#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <vector>

namespace kr::base {

class Context;

class Waitable {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;
  virtual ~Waitable() = default;

  // True when a wait on this returns at once.
  virtual bool Ready() const = 0;

 protected:
  // Wakes every task waiting on this; call after a change that may make it ready.
  void Notify() const;

 private:
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  void Add(Waiter* w) const;
  void Remove(Waiter* w) const;

  friend int WaitAny(const Context& ctx, std::initializer_list<const Waitable*> sources);

  mutable std::mutex waiters_mu_;
  mutable std::vector<Waiter*> waiters_;
};

// Waits until ctx ends (returns -1) or one of the sources is ready (returns its index, the first
// ready one in order). An ended context wins over ready sources, so loops stop promptly.
int WaitAny(const Context& ctx, std::initializer_list<const Waitable*> sources);

}  // namespace kr::base
