/*
 * Runs jobs from a bounded channel on one thread, which gives them their order. Closing the
 * channel lets the loop empty it and leave, and the loop then notifies finished_, which Drain
 * waits for under a time limit.
 */
#include "internal/base/serial_queue.h"

#include "internal/base/clock.h"

namespace kr::base {

SerialQueue::SerialQueue(size_t capacity) : jobs_(capacity) {
  task_ = std::thread([this] {
    for (;;) {
      auto job = jobs_.Recv(Context::Background());
      if (!job.ok()) break;  // closed and drained
      (*job)();
    }
    finished_.Notify();
  });
}

SerialQueue::~SerialQueue() {
  Close();
  task_.join();
}

bool SerialQueue::TryPost(Job job) { return jobs_.TrySend(std::move(job)); }

Status SerialQueue::Post(const Context& ctx, Job job) { return jobs_.Send(ctx, std::move(job)); }

void SerialQueue::Close() { jobs_.Close(); }

bool SerialQueue::Drain(Duration d) {
  Close();
  auto [ctx, cancel] = WithTimeout(Context::Background(), RealClock(), d);
  // Index 0 is finished_; any other result means the time ran out first.
  const bool done = WaitAny(ctx, {&finished_}) == 0;
  cancel();
  return done;
}

}  // namespace kr::base
