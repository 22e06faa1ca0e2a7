// The executable's command dispatch: which role this process plays (host, agent,
// administration tool) and the commands that need no running host (id, version).
//
// Main takes the arguments after the program name and the process's streams, and returns the
// exit status: 0 on success, 1 after "error: <text>" on standard error, 2 for usage errors.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace kr::cmd {

inline constexpr char kVersion[] = "1.0.4";
inline constexpr char kUsage[] =
    "usage: kestavine-remote-host run|id|pair|password [-off]|list|revoke <id>|name "
    "<name>|status|disconnect|rights <id> [right=on|off]...|idle <minutes>|journal [-n "
    "N]|settings|version|setup|probe";

struct Io {
  std::ostream& out;
  std::ostream& err;
  std::istream& in;
};

int Main(const std::vector<std::string>& args, Io io);

}  // namespace kr::cmd
