// The live session: one admitted master's use of the PC, from its offer to its end. It asks the
// person at the PC for consent when the master may not connect unattended, opens the desktop
// engine, prepares the video and sound feeders and the file receiver, answers the offer through
// the peer link, serves the master over "control" until something ends the session, and writes
// one journal entry.
//
// Thread-safety: RunSession runs on the task of its offer; the peer connection's callbacks reach
// the session's shared record (live.h) from the WebRTC stack's threads.
#pragma once

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/host/host.h"

namespace kr::host {

// The session function of the host (Config::session); ctx ends when the session must end.
base::Status RunSession(const base::Context& ctx, Host& h, const SessionRequest& req);

}  // namespace kr::host
