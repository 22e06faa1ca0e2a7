// SessionSlot: a session's hold on the PC, as the session sees it. Admission makes one for every
// admitted offer; the session marks it active once it is set up, reads why it must end (the
// reason the owner, a takeover, a stop or the session itself set) and notes the master's input
// for the idle rule. Admission keeps the slot's state; tests give a session a slot of their own.
//
// Thread-safety: every method may be called from any thread; none waits.
#pragma once

#include <functional>
#include <string>

#include "internal/base/time.h"
#include "internal/control/message.h"

namespace kr::host {

// Sends one control message to the master in session; never waits.
using SendFunc = std::function<void(const control::Message&)>;

struct EndReason {
  std::string reason;   // "revoked", "local", "handover", "idle", "restart", "update"; empty: none
  std::string by_name;  // with "handover": the name of the master that took over
};

class SessionSlot {
 public:
  virtual ~SessionSlot() = default;

  // The master's device ID.
  virtual const std::string& Master() const = 0;
  // The session is set up: it may be handed over or resumed; send reaches its master. The idle
  // clock starts now.
  virtual void Activate(SendFunc send) = 0;
  virtual EndReason Reason() = 0;
  // Sets the end reason without ending the session (a restart ends it by itself).
  virtual void SetReason(const std::string& reason) = 0;
  // Ends the session with reason; false when it no longer holds the PC.
  virtual bool End(const std::string& reason) = 0;
  // Input from the master: the idle clock starts again.
  virtual void NoteInput() = 0;
  virtual base::Time LastInput() = 0;
  // The holder's answer to a pending takeover question; ignored when none is pending.
  virtual void AnswerHandover(bool yes) = 0;
};

}  // namespace kr::host
