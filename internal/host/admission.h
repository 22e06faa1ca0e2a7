// Admission: who holds the PC. One master at a time holds it (the slot); other offers are
// refused "busy", naming the holder. Masters may wait to be told "free", or ask the holder to hand
// over (takeover); after an accepted takeover or a restart the PC is reserved briefly for one
// master. Admission runs each admitted session on a task of its own and releases the slot when
// the session returns. At stop, an active session ends with "update" and leaves a resume ticket
// ("resume.json", 60 s) so that its master is let back in first, without the consent question.
//
// Thread-safety: every method may be called from any thread. One mutex guards the slot, the
// reservation, the waiting list, the takeover flag, the resume mark and the broker connection
// used for notices; no network, disk (but the resume ticket at stop) or user-interface call is
// made under it.
#pragma once

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/task_group.h"
#include "internal/brokerclient/client.h"
#include "internal/host/config.h"
#include "internal/host/session.h"
#include "internal/host/store.h"
#include "internal/peerlink/payload.h"

namespace kr::host {

// A notice to a master outside a session: "free", "takeover_result" or "confirming".
struct Notice {
  std::string kind;
  std::string session;
  bool ok = false;
  std::string reason;
  std::string by;
};
base::OrderedJson EncodeNotice(const Notice& n);

class Admission {
 public:
  using ClientPtr = std::shared_ptr<brokerclient::Client>;

  // What the control socket reports.
  struct SessionInfo {
    std::string master, name;
    base::Time since;
  };
  struct State {
    bool online = false;                 // a broker connection is up
    std::optional<SessionInfo> session;  // the session holding the PC
    size_t waiting = 0;
  };

  // Takes the store, clock, log and handover time from cfg (which must outlive it) and reads a
  // resume ticket left by the previous run. Admitted offers run `session`.
  Admission(const Config& cfg, SessionFunc session);
  // Ends a session still running and waits for it.
  ~Admission();
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // The broker connection that notices go through; null while offline.
  void SetBroker(ClientPtr client);

  // An offer from a paired master: refused "busy", or admitted and its session started.
  // `run_ctx` is the host's; the session outlives a broker reconnect, but not a stop.
  void Offer(const base::Context& run_ctx, const ClientPtr& client, const brokerclient::Signal& s,
             const Master& master, std::string peer_key);
  // "watch": told "free" now, or put on the waiting list.
  void Watch(const base::Context& ctx, const ClientPtr& client, const std::string& from);
  void Unwatch(const std::string& from);
  // "takeover": asks the holder on a task of its own and answers from with "takeover_result".
  void Takeover(const base::Context& ctx, const ClientPtr& client, const std::string& from,
                const std::string& name);

  // Ends the session of master (any session when empty) with reason; false when none matched.
  bool EndSession(const std::string& master, const std::string& reason);
  State Snapshot();

  // At stop: an active session ends with "update" and leaves a resume ticket; any session is
  // cancelled; waits at most 3 s for the sessions to finish.
  void Shutdown();

 private:
  struct Slot;
  class SlotHandle;

  void Handover(const base::Context& ctx, const ClientPtr& client, const std::string& from,
                const std::string& name);
  void Release(const base::Context& ctx, const std::shared_ptr<Slot>& slot);
  void NotifyFree(const base::Context& ctx);
  // Runs fn after d on the clock's thread; timers that have fired are forgotten.
  void AfterLocked(base::Duration d, std::function<void()> fn);

  std::optional<peerlink::Payload> BusyLocked(const std::string& from);
  bool ReservedLocked();
  void SendNotice(const base::Context& ctx, const ClientPtr& client, const std::string& to,
                  const Notice& n);
  std::string ResumePath() const;
  base::Status SaveResumeLocked(const std::string& master);
  void LoadResume();

  const Config& cfg_;
  const SessionFunc session_;

  std::mutex mu_;
  ClientPtr bc_;
  std::shared_ptr<Slot> slot_;
  std::string reserved_;
  base::Time res_until_;
  std::map<std::string, base::Time> waiters_;
  bool takeover_ = false;
  std::string resume_;
  struct PendingTimer {
    std::shared_ptr<std::atomic<bool>> fired;
    std::unique_ptr<base::TimerHandle> handle;
  };
  std::list<PendingTimer> timers_;

  base::TaskGroup sessions_;  // one task per running session
  base::TaskGroup tasks_;     // takeover questions, delayed "free" notices
};

}  // namespace kr::host
