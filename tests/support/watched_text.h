// WatchedText: a stream buffer that one thread writes (through a std::ostream) while a test
// waits on another for what it shows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <streambuf>
#include <string>

namespace kr::testing {

class WatchedText : public std::streambuf {
 public:
  // Waits until the text holds `fragment` `times` times; false after a minute, a guard against
  // a hung test.
  bool WaitFor(const std::string& fragment, int times = 1) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] {
      int found = 0;
      for (size_t at = text_.find(fragment); at != std::string::npos;
           at = text_.find(fragment, at + 1)) {
        ++found;
      }
      return found >= times;
    });
  }
  std::string str() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) Append(std::string(1, static_cast<char>(c)));
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    Append(std::string(s, static_cast<size_t>(n)));
    return n;
  }
  void Append(const std::string& s) {
    std::lock_guard lock(mu_);
    text_ += s;
    changed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::string text_;
};

}  // namespace kr::testing
