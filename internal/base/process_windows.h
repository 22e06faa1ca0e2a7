// Starting a program on Windows with more say than Spawn gives: as another token's user and in
// its session (a service starting a program in the session of the person at the PC), on a given
// window station and desktop. Spawn and Child start their programs through it too.
//
// Thread-safety: may be called from any thread; starts are serialised (command_windows.cc).
#pragma once

#include <windows.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "internal/base/status.h"
#include "internal/base/win32.h"

namespace kr::base {

struct StartOptions {
  HANDLE token = nullptr;  // run as this token (CreateProcessAsUserW); none: as ourselves
  std::wstring desktop;    // e.g. L"winsta0\\default"; empty: ours
};

struct Started {
  Handle process;
  DWORD pid = 0;
};

// Starts argv[0] with argv (looked up as Windows does: ".exe" added, our folder, the current one,
// the system's, then PATH), our environment with `env` added, the C runtime descriptors `stdio`
// as its standard input, output and error, and no other handle of ours. Fails with
// "start <program>: <reason>".
[[nodiscard]] Result<Started> StartProcess(const std::vector<std::string>& argv,
                                           const std::map<std::string, std::string>& env,
                                           std::array<int, 3> stdio,
                                           const StartOptions& options = {});

// The command line that gives a program's C runtime exactly these arguments: argv[0] quoted
// whole, each other argument quoted and escaped where it needs it, so that no argument can add
// another. An empty list, or a program name holding a quote, has none.
[[nodiscard]] Result<std::wstring> CommandLine(const std::vector<std::string>& argv);

}  // namespace kr::base
