/*
 * Keeps a list of threads, each marking its own entry done under the lock as its last step. Go
 * joins the entries already done, and the destructor waits for the count to reach zero before
 * joining the rest.
 */
#include "internal/base/task_group.h"

namespace kr::base {

TaskGroup::~TaskGroup() {
  std::list<Task> all;
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return running_ == 0; });
    all.swap(tasks_);
  }
  for (Task& t : all) t.thread.join();
}

void TaskGroup::ReapLocked(std::list<Task>& finished) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // Fetched first, because splice moves the node into the other list.
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
}

void TaskGroup::Go(std::function<void()> fn) {
  std::list<Task> finished;
  {
    std::lock_guard lock(mu_);
    ReapLocked(finished);
    // A list keeps its elements in place, even through splice and swap, so the thread may hold
    // this reference.
    Task& t = tasks_.emplace_back();
    running_++;
    t.thread = std::thread([this, &t, fn = std::move(fn)] {
      fn();
      std::lock_guard l(mu_);
      t.done = true;
      running_--;
      changed_.notify_all();
    });
  }
  // Joining outside the lock: a finished task may still be leaving its last lock_guard.
  for (Task& t : finished) t.thread.join();
}

bool TaskGroup::WaitFor(Duration d) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, d, [&] { return running_ == 0; });
}

size_t TaskGroup::Running() {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace kr::base
