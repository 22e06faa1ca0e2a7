// Reading a line from the terminal without echo, for passwords.
//
// Works on the process's standard input only, so a command whose input stream is anything else
// is told that it has no terminal. One caller at a time (it changes the terminal's mode).
#pragma once

#include <iosfwd>
#include <string>

#include "internal/base/status.h"

namespace kr::cmd {

// True when `in` is the process's standard input and that is a terminal.
bool IsTerminal(const std::istream& in);

// Reads one line from the terminal with echo off, then restores the mode. The line feed typed
// is not echoed either; the caller prints its own. Fails at the end of input.
base::Result<std::string> ReadHidden(std::istream& in);

}  // namespace kr::cmd
