// Context: cancellation and deadlines for tasks, in the manner of Go's context package.
//
// Every blocking call takes a Context. Cancelling one cancels all its children; a deadline
// cancels it with "context deadline exceeded" when the given clock reaches it. WithoutCancel
// gives a context that never ends although its parent may (used for work that must finish, like
// the final journal entry after a session was cancelled).
//
// A Context is a cheap handle to shared state; copies refer to the same context.
// Thread-safety: all operations may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/status.h"
#include "internal/base/time.h"
#include "internal/base/waitable.h"

namespace kr::base {

class Clock;

class Context {
 public:
  // A context that is never cancelled.
  static Context Background();

  bool Done() const;
  // OK while the context runs; then kCanceled or kDeadlineExceeded.
  Status Err() const;
  // Ready once the context is done.
  const Waitable& DoneSignal() const;
  std::optional<Time> Deadline() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock&, Time);
};

using CancelFunc = std::function<void()>;

// A child that ends when the parent ends or when the returned function is called.
[[nodiscard]] std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends when `clock` reaches `deadline` (or the parent's earlier deadline).
[[nodiscard]] std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock& clock,
                                                          Time deadline);
[[nodiscard]] std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock& clock,
                                                         Duration timeout);
// A context that never ends, whatever happens to the parent.
Context WithoutCancel(const Context& parent);

}  // namespace kr::base
