// SerialQueue: runs posted jobs one at a time, in the order they were posted, on a task of its
// own. A session hands work to one so that a library's callback thread (the WebRTC stack's) only
// queues and returns, and so that messages that must keep their order (sends on a data channel)
// leave in that order without a lock held across the send.
//
// The queue holds at most `capacity` jobs. TryPost never waits; Post waits for room, which slows
// the poster down when the jobs fall behind. Close lets the queued jobs run, then ends the task.
//
// Thread-safety: every method may be called from any thread, jobs included (a job may post
// another); the destructor must not run on the queue's own task.
#pragma once

#include <functional>
#include <thread>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/notification.h"
#include "internal/base/status.h"
#include "internal/base/time.h"

namespace kr::base {

class SerialQueue {
 public:
  using Job = std::function<void()>;

  explicit SerialQueue(size_t capacity);
  // Closes, runs what was queued and joins the task.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Queues job when there is room and the queue is open.
  bool TryPost(Job job);
  // Queues job, waiting for room. Fails with kClosed, or with ctx's error.
  Status Post(const Context& ctx, Job job);
  // Takes no more jobs; those queued still run.
  void Close();
  // Closes and waits, at most d of real time, until every queued job has run; false on time-out.
  bool Drain(Duration d);

 private:
  Chan<Job> jobs_;
  Notification finished_;  // the task has run its last job
  std::thread task_;
};

}  // namespace kr::base
