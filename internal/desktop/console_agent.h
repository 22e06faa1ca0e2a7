// Starting the desktop agent in the session of the person at the PC, as the Windows service
// (LocalSystem, in a session of its own) must: its own token duplicated into the session of the
// physical console, the agent started with it on the interactive desktop ("winsta0\default"),
// three pipes as its standard streams and no other handle of ours. The engine over it speaks the
// agent protocol as the X11 engine does.
//
// Thread-safety: may be called from any task.
#pragma once

#include <windows.h>

#include <string>

#include "internal/base/fd.h"
#include "internal/base/status.h"
#include "internal/base/win32.h"

namespace kr::desktop {

struct ConsoleAgent {
  base::Handle process;
  DWORD session = 0;      // the console session it runs in
  base::Fd in, out, err;  // our ends of its standard input, output and error
};

// Starts `program` (empty: this executable) as "PROGRAM agent [-monitor ID]" in the console
// session. Fails with "desktop: no supported graphical session" when no session is attached to
// the console, "agent token: ..." and "agent session: ... (the service must run as LocalSystem)"
// when the token cannot be made, and "agent start: ..." when the process cannot be started.
[[nodiscard]] base::Result<ConsoleAgent> StartConsoleAgent(const std::string& monitor,
                                                           std::string program = "");

}  // namespace kr::desktop
