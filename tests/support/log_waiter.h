// LogWaiter: a log sink that a test can wait on ("wait until the host logged online").
// Waiting is bounded in real time only as a guard against a hung test; tests never rely on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/log.h"

namespace kr::testing {

class LogWaiter final : public base::LogSink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }

  // Waits until `count` lines contain every fragment; false after a minute (a hung test).
  bool WaitFor(std::initializer_list<std::string_view> fragments, size_t count = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1),
                        [&] { return CountLocked(fragments) >= count; });
  }

  size_t Count(std::initializer_list<std::string_view> fragments) {
    std::lock_guard lock(mu_);
    return CountLocked(fragments);
  }

  std::string All() {
    std::lock_guard lock(mu_);
    std::string out;
    for (auto& l : lines_) out += l;
    return out;
  }

 private:
  size_t CountLocked(std::initializer_list<std::string_view> fragments) {
    size_t n = 0;
    for (auto& l : lines_) {
      bool all = true;
      for (auto f : fragments) all = all && l.find(f) != std::string::npos;
      n += all;
    }
    return n;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace kr::testing
