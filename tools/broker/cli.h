// The command line of kestavine-remote-broker: flags into a server Config.
//
// The TURN secret is read from a file (-turn-secret-file), never taken from the command line,
// where other users of the machine could read it. Pure apart from reading that file;
// thread-safe.
#pragma once

#include <string>
#include <vector>

#include "tools/broker/server.h"

namespace kr::broker {

struct CommandLine {
  enum class Action { kRun, kExit };
  Action action = Action::kRun;
  int exit_code = 0;   // for kExit: 0 after -h, 2 for a bad command line
  std::string output;  // for kExit: the text for standard error
  Config config;       // for kRun
};

// Parses the arguments after the program name.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

}  // namespace kr::broker
