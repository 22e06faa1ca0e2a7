// Command: runs another program (zenity, loginctl, gst-launch-1.0...) as a child process bound
// to a context: the child is killed when the context ends first.
//
// The child gets /dev/null as standard input, our environment with `env` added, and no other
// descriptor of ours; its standard output and error are collected together. A program that
// cannot be found or started is an error; a non-zero exit is not (the caller reads the status).
//
// Thread-safety: Run may be called from any number of tasks at once; a Child belongs to the task
// that started it, except Kill, which any task may call.
#pragma once

#include <sys/types.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/notification.h"
#include "internal/base/status.h"

namespace kr::base {

struct CommandResult {
  int exit_status = 0;  // the exit status, or 128 + the number of the signal that ended it
  std::string output;   // standard output and error as the program wrote them
};

class Child {
 public:
  // Starts argv[0] (looked up in PATH) with argv.
  [[nodiscard]] static Result<std::unique_ptr<Child>> Start(
      const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
  // Kills the child if it still runs and reaps it.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits for the child to end; when ctx ends first, kills it and fails with ctx's error.
  [[nodiscard]] Result<CommandResult> Wait(const Context& ctx);
  // Notified once the child has ended.
  const Notification& Exited() const { return exited_; }
  void Kill();

 private:
  Child() = default;
  pid_t pid_ = -1;
  std::mutex mu_;  // guards reaped_: the pid is ours to signal until it is reaped
  bool reaped_ = false;
  int status_ = 0;
  std::string output_;
  Notification exited_;  // when reaped
  std::thread reaper_;   // collects the output, then the exit status
};

// Starts argv[0] (looked up in PATH) with argv, our environment with `env` added, `stdio` as its
// standard input, output and error, and no other descriptor of ours. Fails with
// "start <program>: <reason>". The caller reaps the child.
[[nodiscard]] Result<pid_t> Spawn(const std::vector<std::string>& argv,
                                  const std::map<std::string, std::string>& env,
                                  std::array<int, 3> stdio);

// Starts argv and waits for it as Child::Wait does.
[[nodiscard]] Result<CommandResult> RunCommand(const Context& ctx,
                                               const std::vector<std::string>& argv,
                                               const std::map<std::string, std::string>& env = {});

}  // namespace kr::base
