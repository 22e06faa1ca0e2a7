// Reading a line from the terminal without echo, for passwords.
//
// Works on the process's standard input only, so a command whose input stream is anything else
// is told that it has no terminal. One caller at a time (it changes the terminal's mode).
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "internal/base/status.h"

namespace kr::cmd {

// True when `in` is the process's standard input and that is a terminal.
bool IsTerminal(const std::istream& in);

// Turns echo off, shows prompt on out, reads one line from the terminal, restores the mode and
// ends the prompt's line (the line feed typed was not echoed either). Echo is off before the
// prompt shows, so nothing typed after it appears. Fails at the end of input.
base::Result<std::string> ReadHidden(std::ostream& out, std::istream& in, std::string_view prompt);

}  // namespace kr::cmd
