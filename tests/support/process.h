// Process: a program of ours started by a test, with its standard error collected line by line
// so the test can wait for what it logs. The child is killed when the object goes.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_waiter.h"

namespace kr::testing {

class Process {
 public:
  // Starts argv[0] with argv; `env` entries are added to (or replace) the test's environment.
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env = {});
  ~Process();

  // Every line the process wrote to standard error or standard output.
  LogWaiter& Output() { return *output_; }
  void Signal(int sig);
  // Waits for the process to end; its exit status, or 128 + the signal that ended it.
  int Wait();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::shared_ptr<LogWaiter> output_ = std::make_shared<LogWaiter>();
  std::thread reader_;
};

// The path of one of our binaries in the build tree (tests run from their build directory).
std::string BuildPath(const std::string& relative);

}  // namespace kr::testing
