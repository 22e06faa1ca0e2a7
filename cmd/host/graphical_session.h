// The desktop a session shows when the host runs as a service. A service started with the PC has
// no DISPLAY of its own, and the owner may log in and out while it runs; so each time a session
// opens, the user's active X11 session is looked up in logind (over the system bus), and DISPLAY
// and XAUTHORITY are taken from the user manager's environment (`systemctl --user
// show-environment`), which desktops fill at login. The session's own display name stands in
// when the manager has none.
//
// Thread-safety: any task may call these.
#pragma once

#include <map>
#include <string>

#include "internal/base/log.h"
#include "internal/base/status.h"
#include "internal/desktop/engine.h"

namespace kr::cmd {

// DISPLAY and, when known, XAUTHORITY for the agent; "desktop: no supported graphical session"
// when this user has no active X11 session.
base::Result<std::map<std::string, std::string>> FindGraphicalSession();

// The display for the person at the PC: none to add when this process has its own DISPLAY (run
// from a desktop), else FindGraphicalSession's. What the service's consent box shows on.
base::Result<std::map<std::string, std::string>> ServiceDisplay();

// Opens engines as desktop::Open does, except that the X11 agent starts on ServiceDisplay and
// its lines are re-logged on log.
desktop::OpenFunc ServiceDesktopOpener(const base::Logger& log);

}  // namespace kr::cmd
