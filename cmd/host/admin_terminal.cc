/*
 * Reads a line without echo by clearing the terminal's ECHO flag around one getline; IsTerminal is
 * the check to make first, because the mode is changed on descriptor 0 while the text comes from
 * the stream passed in.
 */
#include "cmd/host/admin_terminal.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>

namespace kr::cmd {

bool IsTerminal(const std::istream& in) {
  termios mode{};
  return &in == &std::cin && ::tcgetattr(STDIN_FILENO, &mode) == 0;
}

base::Result<std::string> ReadHidden(std::ostream& out, std::istream& in, std::string_view prompt) {
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) {
    return base::Status::FromErrno("read", "terminal", errno);
  }
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  out << prompt << std::flush;
  std::string line;
  const bool got = static_cast<bool>(std::getline(in, line));
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  out << "\n" << std::flush;
  // Tested only once the saved mode is back, so a failed read does not leave echo off.
  if (!got) return base::Status::Error("read terminal: end of input");
  return line;
}

}  // namespace kr::cmd
