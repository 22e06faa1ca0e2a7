// The live session: one admitted master's use of the PC, from its offer to its end. It asks the
// person at the PC for consent when the master may not connect unattended, opens the desktop
// engine, prepares the video and sound feeders and the file receiver, answers the offer through
// the peer link, serves the master over "control" until something ends the session, and writes
// one journal entry.
//
// Tasks of one session: RunSession's own (set-up, then the loop: idle and adaptation ticks, the
// video task's end, the engine's end, monitor switches); the video task and the RTCP readers; a
// control task that acts on the master's control messages in order; a files task that receives
// files; a sender that sends control messages in the order they were queued. The WebRTC stack's
// callbacks only queue work for these tasks.
#pragma once

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/brokerclient/client.h"
#include "internal/host/config.h"
#include "internal/host/session_slot.h"
#include "internal/host/store.h"

namespace kr::host {

// What the session function receives for one admitted offer.
struct SessionRequest {
  std::shared_ptr<brokerclient::Client> client;  // the connection the offer came on
  std::string peer_key;                          // the master's public key, 32 bytes
  Master master;
  std::shared_ptr<SessionSlot> slot;
  brokerclient::Signal signal;  // the offer as received
  bool resumed = false;         // the master's session is resumed after a restart
};

// The host's session function; ctx ends when the session must end (the reason is on the slot).
base::Status RunSession(const base::Context& ctx, const Config& cfg, const SessionRequest& req);

}  // namespace kr::host
