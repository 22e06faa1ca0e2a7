/*
 * Runs a child with both output streams on one pipe, which a reader thread splits into lines for
 * the LogWaiter. Wait reaps the child, keeps its status for later calls and joins the reader. The
 * destructor kills a child not yet reaped, then waits the same way.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kr::testing {

Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> env) {
  int fds[2];
  // Close-on-exec keeps other children from holding the write end open, which would delay the
  // reader's end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  std::vector<std::string> envs;
  for (char** e = environ; *e; e++) {
    std::string kv = *e;
    if (!env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
  }
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The argument arrays are built before the fork because the child of a threaded process may only
  // make async-signal-safe calls.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  reader_ = std::thread([fd = fds[0], out = output_] {
    std::string partial;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      partial.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
        out->Write(partial.substr(0, nl + 1));
        partial.erase(0, nl + 1);
      }
    }
    if (!partial.empty()) out->Write(partial);
    ::close(fd);
  });
}

Process::~Process() {
  if (status_ < 0 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
  if (reader_.joinable()) reader_.join();
}

void Process::Signal(int sig) { ::kill(pid_, sig); }

int Process::Wait() {
  if (status_ >= 0) return status_;
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  // A child ended by SIGKILL (9) gives 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  // Joining drains the pipe to its end, so Output() is complete when Wait returns.
  if (reader_.joinable()) reader_.join();
  return status_;
}

std::string BuildPath(const std::string& relative) {
  return std::string(KR_BUILD_DIR) + "/" + relative;
}

}  // namespace kr::testing
