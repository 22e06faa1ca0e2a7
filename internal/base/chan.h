// Chan<T>: a bounded queue between tasks.
//
// TrySend never waits: it drops the value when the queue is full (the sender decides what that
// means, usually "the receiver already has a pending notice"). Send waits for room; Recv waits
// for a value; both give up when their context ends. After Close, sends fail and receivers get
// the remaining values, then a kClosed status. A Chan is a Waitable that is ready when a receive
// would not block, so a task can wait on several with WaitAny.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/base/waitable.h"

namespace kr::base {

template <class T>
class Chan : public Waitable {
 public:
  explicit Chan(size_t capacity) : capacity_(capacity) {}

  // Queues v when there is room and the channel is open; never waits.
  bool TrySend(T v) { return TryPush(v); }

  // Queues v, waiting for room. Fails with kClosed, or with the context's error.
  Status Send(const Context& ctx, T v) {
    for (;;) {
      if (TryPush(v)) return Status::OK();
      if (IsClosed()) return Status::Closed("send on closed channel");
      if (WaitAny(ctx, {&room_}) < 0) return ctx.Err();
    }
  }

  // Takes the oldest value if there is one.
  std::optional<T> TryRecv() {
    std::optional<T> v;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      v.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    room_.Signal();
    return v;
  }

  // Waits for a value. Fails with kClosed once closed and drained, or with the context's error.
  Result<T> Recv(const Context& ctx) {
    for (;;) {
      if (auto v = TryRecv()) return std::move(*v);
      if (IsClosed()) return Status::Closed("channel closed");
      if (WaitAny(ctx, {this}) < 0) return ctx.Err();
    }
  }

  // Ends the channel for senders; idempotent.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    Notify();
    room_.Signal();
  }

  bool IsClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  bool Ready() const override {
    std::lock_guard lock(mu_);
    return !items_.empty() || closed_;
  }

 private:
  // Ready when a send would not block.
  class Room : public Waitable {
   public:
    explicit Room(const Chan* c) : c_(c) {}
    bool Ready() const override {
      std::lock_guard lock(c_->mu_);
      return c_->closed_ || c_->items_.size() < c_->capacity_;
    }
    void Signal() const { Notify(); }

   private:
    const Chan* c_;
  };

  bool TryPush(T& v) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
    }
    Notify();
    return true;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
  Room room_{this};
};

}  // namespace kr::base
