// Pairer: the host's side of pairing. It answers the pairing messages that masters send through
// the broker, keeps a short code or a password from being guessed (one code at a time, valid 10
// minutes, 5 attempts per code; 5 password attempts lock password pairing for 15 minutes; one
// pairing in progress at a time, counting for 2 minutes), asks the PC's owner to approve a
// pairing by code (2 minutes to answer) and stores the paired master.
//
// Whoever opens a code (the control socket) holds its CodeSession: it reads the session's
// progress events and hands in the owner's answers; closing it withdraws the code.
//
// Thread-safety: every method of both classes may be called from any thread. Each pairing
// message is handled on a task of the pairer's own; one lock guards the open code, its attempt
// count, the pairings in progress and the password counters, and it is never held while keys are
// derived, a reply is sent or the owner's answer is awaited.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/notification.h"
#include "internal/base/status.h"
#include "internal/base/task_group.h"
#include "internal/base/time.h"
#include "internal/brokerclient/client.h"
#include "internal/pairing/pairing.h"

namespace kr::host {

struct Config;

// A progress report of a code session: "code", "attempt", "request", "done" or "expired".
// Optional members are left out of the JSON when empty, zero or false.
struct PairEvent {
  std::string event;
  std::string code;      // "code": the code as generated
  base::Time expires{};  // "code": end of validity; the zero time is absent
  std::string name;      // the master's name
  std::string id;        // the master's device ID
  std::string fingerprint;
  bool ok = false;     // "done": the master is paired
  std::string reason;  // "done" without success: "refused", "error", or why no code opened
  int attempts = 0;    // "attempt": the number of this try on the code, 1 to 5

  base::OrderedJson ToJSON() const;
  static base::Result<PairEvent> FromJSON(const base::Json& v);
  bool operator==(const PairEvent&) const = default;
};

// One opened pairing code, shared by the pairer, its watcher and whoever opened it.
class CodeSession {
 public:
  static constexpr size_t kEventQueue = 16;

  CodeSession(std::string code, base::Time expires) : code_(std::move(code)), expires_(expires) {}

  const std::string& code() const { return code_; }
  base::Time expires() const { return expires_; }

  // Progress reports, oldest first. Events that find the queue full are dropped, so the opener
  // must keep reading.
  base::Chan<PairEvent>& Events() { return events_; }
  // The owner's answer to the next (or current) request; dropped while one is still unread.
  void Answer(bool yes) { answers_.TrySend(yes); }
  // The opener went away: the code is withdrawn and a pairing awaiting approval is refused.
  // Only the first call has an effect.
  void Close() { closed_.Notify(); }

 private:
  friend class Pairer;
  // Queues e unless the session is closed or the queue is full; never waits.
  void Emit(PairEvent e);

  const std::string code_;
  const base::Time expires_;
  int attempts_ = 0;  // guarded by the pairer's lock
  base::Chan<PairEvent> events_{kEventQueue};
  base::Chan<bool> answers_{1};
  base::Notification closed_;  // by Close
};

class Pairer {
 public:
  // Takes the identity, the store, the name, the log and the clock from cfg, which must outlive
  // the pairer.
  explicit Pairer(const Config& cfg);
  // Ends every task: pairings awaiting approval are refused, code watchers stop.
  ~Pairer();
  Pairer(const Pairer&) = delete;
  Pairer& operator=(const Pairer&) = delete;

  // Opens a new code valid for 10 minutes, closing the one open before. The session's first
  // event is "code". Fails only with the random source's error.
  base::Result<std::shared_ptr<CodeSession>> OpenCode();

  // Takes one pairing message from a master whose key the host has checked against its ID.
  // "pair_start" and "pair_confirm" are answered on a task of their own; anything else, and any
  // message that does not parse or names no session, is ignored. `ctx` is the host's: when it
  // ends, a pairing awaiting approval is refused.
  void Handle(const base::Context& ctx, std::shared_ptr<brokerclient::Client> client,
              const brokerclient::Signal& signal);

 private:
  struct Pending {
    uint64_t serial = 0;  // tells a pairing apart from a later one under the same session
    std::string master;   // device ID
    std::string key;      // key text, as the broker gave it
    std::string name;     // cleaned
    std::string method;   // "code" or "password"
    bool ready = false;   // the reply is computed and `state` holds the exchange
    pairing::State state;
    std::shared_ptr<CodeSession> code;  // method "code"
    base::Time expires;
  };
  using ClientPtr = std::shared_ptr<brokerclient::Client>;

  void Start(const ClientPtr& client, const brokerclient::Signal& s, const pairing::Message& m);
  void Confirm(const base::Context& ctx, const ClientPtr& client, const brokerclient::Signal& s,
               const pairing::Message& m);
  // True when the owner allows the master: an answer came before the session closed, the host
  // stopped or 2 minutes passed, and it was yes.
  bool AskOwner(const base::Context& ctx, CodeSession& code, const Pending& p);
  void Watch(const std::shared_ptr<CodeSession>& session, std::shared_ptr<base::Timer> limit);
  void Reply(const ClientPtr& client, const std::string& to, pairing::Message reply);
  void Fail(const ClientPtr& client, const std::string& to, const std::string& session,
            const std::string& reason);
  void DropPending(const std::string& session, uint64_t serial);

  const Config& cfg_;
  // Ends when the pairer is destroyed.
  std::pair<base::Context, base::CancelFunc> life_ = base::WithCancel(base::Context::Background());

  std::mutex mu_;
  std::shared_ptr<CodeSession> code_;
  std::map<std::string, Pending> pending_;  // by the master's session identifier
  uint64_t serial_ = 0;
  int pw_fails_ = 0;
  base::Time pw_locked_to_{};

  base::TaskGroup tasks_;
};

}  // namespace kr::host
