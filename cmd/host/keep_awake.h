// Keeping the PC reachable: a PC that sleeps drops its broker connection.
//
// While the service runs it holds a logind inhibitor lock ("sleep:idle", who "Kestavine Remote",
// why kAwakeReason, mode "block"), taken over the system bus ($DBUS_SYSTEM_BUS_ADDRESS when set);
// the lock lasts as long as its descriptor stays open. The desktop's own idle sleep is switched
// off where the desktop has such a setting (GNOME's sleep-inactive keys, through gsettings);
// elsewhere there is nothing to change. `install` and every service start do that; nothing puts
// the old values back. `run` takes neither measure.
//
// Thread-safety: plain functions, for the service body and install.
#pragma once

#include <string>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/log.h"
#include "internal/base/status.h"

namespace kr::cmd {

inline constexpr char kAwakeReason[] =
    "Kestavine Remote: this PC must stay reachable by its masters";

// Sets the desktop's idle sleep to "nothing"; gives back one text per failed step.
std::vector<std::string> DisableSleep();

// Takes the inhibitor lock; closing the descriptor releases it.
base::Result<base::Fd> HoldSystemAwake();

// Both of the above, with the outcome logged; gives back the lock (empty when none could be
// taken: the service runs on without it).
base::Fd KeepAwake(const base::Logger& log);

}  // namespace kr::cmd
