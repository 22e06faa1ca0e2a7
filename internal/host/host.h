// Host: the running host. Run keeps one logged-in broker connection (redialled with back-off
// 1, 2, 4 ... 30 s; at once after a working connection was lost), refreshes the ICE servers
// every six hours and dispatches every incoming signal after checking that the sender's key
// derives to the sender's ID: pairing messages to the pairing service, offers to admission,
// "watch", "unwatch" and "takeover" to the waiting list and the takeover procedure.
//
// Admission lets one master at a time hold the PC (the slot). Others are refused "busy", may
// wait to be told "free", or ask the holder to hand over; after an accepted takeover or a
// restart the PC is reserved briefly for one master. At stop, an active session ends with
// "update" and leaves a resume ticket ("resume.json", 60 s) so its master is let back in first.
//
// Thread-safety: all public methods may be called from any thread. One mutex guards the online
// state, the broker connection, the slot, the reservation, the waiting list and the takeover
// flag; no network, disk (but the resume ticket at stop) or user-interface call is made under it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/task_group.h"
#include "internal/brokerclient/client.h"
#include "internal/control/message.h"
#include "internal/host/config.h"
#include "internal/peerlink/payload.h"

namespace kr::host {

class Pairer;

// Sends one control message to the master in session.
using SendFunc = std::function<void(const control::Message&)>;

// The session that holds the PC. Every field is read and written under the host's mutex,
// through the Host's methods.
struct Slot {
  std::string master;  // device ID
  std::string name;    // the master's stored name at admission
  base::Time since;
  bool active = false;  // peer link up and the master still paired
  base::CancelFunc cancel;
  std::string reason;   // end reason; empty while none
  std::string by_name;  // with "handover": who took over
  SendFunc send;        // set together with active
  std::shared_ptr<base::Chan<bool>> answer;  // only while a takeover question is pending
  base::Time input;                          // last input from the master
  base::Chan<bool> released{1};              // closed when the slot is released
};

// What the session function receives for one admitted offer.
struct SessionRequest {
  std::shared_ptr<brokerclient::Client> client;  // the connection the offer came on
  std::string peer_key;                          // the master's public key, 32 bytes
  Master master;
  std::shared_ptr<Slot> slot;
  brokerclient::Signal signal;  // the offer as received
  bool resumed = false;         // the master's session is resumed after a restart
};

// A notice to a master outside a session: "free", "takeover_result" or "confirming".
struct Notice {
  std::string kind;
  std::string session;
  bool ok = false;
  std::string reason;
  std::string by;
};
base::OrderedJson EncodeNotice(const Notice& n);

// A child of ctx for one request to the broker (a refusal, a notice, an ICE refresh): ten
// seconds of real time.
std::pair<base::Context, base::CancelFunc> NetworkDeadline(const base::Context& ctx);

class Host {
 public:
  // Applies the defaults and reads a resume ticket left by the previous run. Never fails.
  explicit Host(Config cfg);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The forced name, else the store's name, else the computer's host name.
  std::string Name();

  // Runs until ctx is cancelled (then returns OK after shutting down) or fails to start.
  base::Status Run(const base::Context& ctx);

  // Removes the master from the store, ends its session and drops it from the waiting list.
  FoundResult Revoke(const std::string& id);
  // Ends any session with reason "local"; false when none ran.
  bool Disconnect();
  // Ends the session of master (any session when empty) with reason; false when none matched.
  bool EndSession(const std::string& master, const std::string& reason);

  // What the control socket reports.
  struct SessionInfo {
    std::string master, name;
    base::Time since;
  };
  struct State {
    bool online = false;
    std::optional<SessionInfo> session;  // the session holding the PC
    size_t waiting = 0;
  };
  State Snapshot();

  // For the session function: marks the slot active with its control-message sender.
  void Activate(const std::shared_ptr<Slot>& slot, SendFunc send);
  // The slot's end reason and, with "handover", the new master's name.
  std::pair<std::string, std::string> EndReason(const std::shared_ptr<Slot>& slot);
  // Records input from the master now (the idle clock restarts).
  void NoteInput(const std::shared_ptr<Slot>& slot);
  base::Time LastInput(const std::shared_ptr<Slot>& slot);
  // Sets the slot's end reason without ending the session (a restart ends it by itself).
  void SetReason(const std::shared_ptr<Slot>& slot, const std::string& reason);
  // Posts a takeover answer to the pending question, if any; never waits.
  void AnswerHandover(const std::shared_ptr<Slot>& slot, bool yes);

  // The pairing service; the control socket opens codes on it.
  Pairer& pairer() { return *pair_; }

  const Config& config() const { return cfg_; }
  base::Clock& clock() { return *cfg_.clock; }
  const base::Logger& log() const { return cfg_.log; }

 private:
  using ClientPtr = std::shared_ptr<brokerclient::Client>;

  void Serve(const base::Context& ctx, const ClientPtr& client);
  void OnSignal(const base::Context& ctx, const ClientPtr& client, const brokerclient::Signal& s);
  void Admit(const base::Context& ctx, const ClientPtr& client, const brokerclient::Signal& s,
             const Master& master, std::string peer_key);
  void Watch(const base::Context& ctx, const ClientPtr& client, const std::string& from);
  void Handover(const base::Context& ctx, const ClientPtr& client, const std::string& from,
                const std::string& name);
  void Release(const base::Context& ctx, const std::shared_ptr<Slot>& slot);
  void NotifyFree(const base::Context& ctx);
  void Shutdown();

  std::optional<peerlink::Payload> BusyLocked(const std::string& from);
  bool ReservedLocked();
  void SendNotice(const base::Context& ctx, const ClientPtr& client, const std::string& to,
                  const Notice& n);
  std::string ResumePath() const;
  base::Status SaveResumeLocked(const std::string& master);
  void LoadResume();

  Config cfg_;
  std::unique_ptr<Pairer> pair_;

  std::mutex mu_;
  bool online_ = false;
  ClientPtr bc_;
  std::shared_ptr<Slot> slot_;
  std::string reserved_;
  base::Time res_until_;
  std::map<std::string, base::Time> waiters_;
  bool takeover_ = false;
  std::string resume_;
  std::vector<std::unique_ptr<base::TimerHandle>> timers_;

  base::TaskGroup sessions_;  // one task per running session
  base::TaskGroup tasks_;     // takeover questions, delayed "free" notices
};

}  // namespace kr::host
