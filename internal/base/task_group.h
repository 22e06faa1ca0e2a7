// TaskGroup: tasks (threads) owned by one object, in place of detached threads.
//
// Go starts a task; finished tasks are joined as new ones start; WaitFor waits, at most a
// given real time, until none runs; the destructor joins every task, so the owner must first
// make its tasks end (cancel their contexts).
//
// Thread-safety: every method may be called from any thread, tasks included (a task may start
// another); the destructor must not run on one of its own tasks.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "internal/base/time.h"

namespace kr::base {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  void Go(std::function<void()> fn);
  // True when every task finished within d.
  bool WaitFor(Duration d);
  size_t Running();

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };
  void ReapLocked(std::list<Task>& finished);

  std::mutex mu_;
  std::condition_variable changed_;
  std::list<Task> tasks_;
  size_t running_ = 0;
};

}  // namespace kr::base
