/*
 * Starts an X server as a child process and learns its display number through a pipe, so a test
 * need not guess a free one. Start blocks on that pipe until the server has written its line, and
 * the destructor ends the child and reaps it.
 */
#include "tests/support/xvfb.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kr::testing {

base::Result<std::unique_ptr<Xvfb>> Xvfb::Start(int width, int height) {
  // The server writes its display number to -displayfd once it accepts clients.
  int fds[2];
  if (::pipe(fds) != 0) return base::Status::FromErrno("pipe", "xvfb", errno);
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  const pid_t pid = ::fork();
  if (pid < 0) return base::Status::FromErrno("fork", "xvfb", errno);
  if (pid == 0) {
    ::close(fds[0]);  // first: it may be descriptor 3
    ::dup2(fds[1], 3);
    ::closefrom(4);
    ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten", "tcp",
             "-noreset", "+extension", "RANDR", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  auto x = std::unique_ptr<Xvfb>(new Xvfb());
  x->pid_ = pid;
  std::string number;
  char c;
  ssize_t r;
  while ((r = ::read(fds[0], &c, 1)) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  // No digit came before the pipe ended, as when execlp fails and the child exits with 127.
  // Returning here destroys x, which reaps that child.
  if (number.empty()) return base::Status::Error("xvfb: the server did not start");
  x->display_ = ":" + number;
  return x;
}

Xvfb::~Xvfb() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status;
  // A signal handled meanwhile can interrupt the wait; repeating it on EINTR keeps the child from
  // staying a zombie.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace kr::testing
