/*
 * Runs the host end of a two-message exchange in which a master proves that it knows a code or
 * password. "pair_start" is admitted or refused under mu_, reserves the one place in pending_, and
 * is then computed without the lock; "pair_confirm" takes that entry out, verifies the proof, asks
 * the owner if a code was used, and saves the master. The message tasks and the code watchers
 * share code_, pending_ and the password counters, so each rechecks under the lock what may have
 * changed while it worked. Cancelling life_ ends their waits and sends.
 */
#include "internal/host/pairer.h"

#include <algorithm>

#include "internal/host/config.h"
#include "internal/host/localtime.h"
#include "internal/identity/identity.h"

namespace kr::host {
namespace {

using namespace std::chrono_literals;
using identity::FormatID;

constexpr base::Duration kCodeValidity = 10min;
constexpr int kCodeAttempts = 5;
constexpr base::Duration kPendingLife = 2min;
constexpr base::Duration kOwnerAnswer = 2min;
constexpr int kPasswordAttempts = 5;
constexpr base::Duration kPasswordLockout = 15min;

}  // namespace

base::OrderedJson PairEvent::ToJSON() const {
  base::OrderedJson j;
  j["event"] = event;
  if (!code.empty()) j["code"] = code;
  if (expires != base::Time{}) j["expires"] = FormatRFC3339Local(expires);
  if (!name.empty()) j["name"] = name;
  if (!id.empty()) j["id"] = id;
  if (!fingerprint.empty()) j["fingerprint"] = fingerprint;
  if (ok) j["ok"] = true;
  if (!reason.empty()) j["reason"] = reason;
  if (attempts != 0) j["attempts"] = attempts;
  return j;
}

// Reads what ToJSON writes. An absent "expires" comes back as the zero time, which ToJSON leaves
// out again, so an event survives the round trip unchanged.
base::Result<PairEvent> PairEvent::FromJSON(const base::Json& v) {
  PairEvent e;
  std::optional<base::Time> expires;
  base::JsonReader r(v);
  r.Str("event", e.event).Str("code", e.code).OptTime("expires", expires).Str("name", e.name);
  r.Str("id", e.id).Str("fingerprint", e.fingerprint).Bool("ok", e.ok).Str("reason", e.reason);
  r.Int("attempts", e.attempts);
  if (!r.status().ok()) return r.status();
  e.expires = expires.value_or(base::Time{});
  return e;
}

void CodeSession::Emit(PairEvent e) {
  if (!closed_.HasBeenNotified()) events_.TrySend(std::move(e));
}

Pairer::Pairer(const Config& cfg) : cfg_(cfg) {}

// Cancelling life_ wakes the tasks that wait in Watch or AskOwner. tasks_ has to stay the last
// member: it is then destroyed first, while the lock, code_ and pending_ that its tasks use still
// exist.
Pairer::~Pairer() { life_.second(); }

base::Result<std::shared_ptr<CodeSession>> Pairer::OpenCode() {
  auto code = pairing::NewCode();
  if (!code.ok()) return code.status();
  base::Clock& clock = *cfg_.clock;
  auto session = std::make_shared<CodeSession>(std::move(*code), clock.Now() + kCodeValidity);
  // Armed before anyone learns the code, so its whole validity is measured.
  auto limit = std::make_shared<base::Timer>(clock, kCodeValidity);
  std::shared_ptr<CodeSession> old;
  {
    // Swaps the codes in one step, so a start sees either the old session or the new one. The old
    // one is closed after the lock is released, and that wakes its watcher.
    std::lock_guard lock(mu_);
    old = std::exchange(code_, session);
  }
  if (old) old->Close();
  session->Emit({.event = "code", .code = session->code(), .expires = session->expires()});
  tasks_.Go([this, session, limit] { Watch(session, limit); });
  return session;
}

// Clears code_ when its session is closed or times out. WaitAny gives the index of what ended the
// wait: 0 for closed_, 1 for the timer. A code proven in Confirm has already left code_ but is not
// closed, so its watcher may stay until the timer and then finds current false.
void Pairer::Watch(const std::shared_ptr<CodeSession>& session,
                   std::shared_ptr<base::Timer> limit) {
  const bool expired = base::WaitAny(life_.first, {&session->closed_, &limit->C()}) == 1;
  bool current;
  {
    std::lock_guard lock(mu_);
    current = code_ == session;
    if (current) code_.reset();
  }
  // A code that was used up or replaced meanwhile did not expire unused.
  if (expired && current) session->Emit({.event = "expired"});
}

void Pairer::Handle(const base::Context& ctx, std::shared_ptr<brokerclient::Client> client,
                    const brokerclient::Signal& signal) {
  auto v = base::ParseJSON(signal.payload);
  if (!v.ok()) return;
  auto m = pairing::Message::FromJSON(*v);
  if (!m.ok() || m->session.empty()) return;
  if (m->kind == "pair_start") {
    // The task captures copies of the client pointer and the signal, since it may run after Handle
    // has returned.
    tasks_.Go([this, client, signal, m = std::move(*m)] { Start(client, signal, m); });
  } else if (m->kind == "pair_confirm") {
    tasks_.Go([this, ctx, client, signal, m = std::move(*m)] { Confirm(ctx, client, signal, m); });
  }
}

void Pairer::Start(const ClientPtr& client, const brokerclient::Signal& s,
                   const pairing::Message& m) {
  const std::string name = pairing::CleanName(m.name);
  const identity::Identity& me = cfg_.identity;
  const base::Time now = cfg_.clock->Now();

  std::string refusal;
  std::shared_ptr<CodeSession> code;
  int attempt = 0;
  std::string secret;  // for "password"; derived from the code below for "code"
  uint64_t serial = 0;
  {
    std::lock_guard lock(mu_);
    // Runs before any refusal, so a master's new start drops its earlier pairing even if the new
    // one is then refused. An entry made at 12:00 is gone at 12:02 exactly, because of <=.
    std::erase_if(pending_, [&](const auto& e) {
      return e.second.expires <= now || e.second.master == s.from;
    });
    // Whatever is left belongs to another master. As entries are added only when the map is empty,
    // it holds at most one.
    if (!pending_.empty()) {
      refusal = "busy";
    } else if (m.method == "code") {
      // The time is checked here too, because the watcher may not yet have cleared a code that has
      // just run out.
      if (!code_ || now >= code_->expires()) {
        refusal = "no_code";
      } else if (code_->attempts_ < kCodeAttempts) {
        code = code_;
        // Counted at the start, not at a wrong proof, so abandoned exchanges also use up tries.
        // With attempts_ at 4 this start becomes number 5 and goes on; the next one finds 5 and is
        // "locked".
        attempt = ++code->attempts_;
      } else {
        refusal = "locked";
      }
    } else if (m.method == "password") {
      std::optional<std::string> stored;
      if (now < pw_locked_to_) {
        refusal = "locked";
      } else if (!(stored = cfg_.store->PairingSecret())) {
        refusal = "no_password";
      } else {
        secret = std::move(*stored);
        // Also counted ahead; Confirm sets the count back to 0 after a correct password. The fifth
        // start in a row sets the lock but still goes on itself, and the sixth is refused.
        if (++pw_fails_ >= kPasswordAttempts) {
          pw_locked_to_ = now + kPasswordLockout;
          pw_fails_ = 0;
        }
      }
    } else {
      refusal = "error";
    }
    if (refusal.empty()) {
      serial = ++serial_;
      // Reserves the place before the slow work below. Until ready is set, Confirm ignores the
      // entry.
      pending_[m.session] = Pending{.serial = serial,
                                    .master = s.from,
                                    .key = s.from_key,
                                    .name = name,
                                    .method = m.method,
                                    .code = code,
                                    .expires = now + kPendingLife};
    }
  }
  if (!refusal.empty()) {
    Fail(client, s.from, m.session, refusal);
    return;
  }
  if (code) {
    code->Emit({.event = "attempt", .name = name, .id = s.from, .attempts = attempt});
    auto derived = pairing::DeriveSecret("code", me.DeviceID(), code->code());
    if (!derived.ok()) {
      // The place is given back, but the attempt stays counted.
      DropPending(m.session, serial);
      Fail(client, s.from, m.session, "error");
      return;
    }
    secret = std::move(*derived);
  }
  // This one string goes into both the identity below and the reply, since the master must compute
  // over the same name.
  const std::string host_name = pairing::CleanName(HostName(cfg_));
  auto started =
      pairing::Start(pairing::Side::kB, secret, pairing::IdentityA(s.from_key, name),
                     pairing::SystemRandom, pairing::IdentityB(me.PublicKeyString(), host_name));
  auto confirm =
      started.ok() ? started->state.Finish(m.msg) : base::Result<std::string>(started.status());
  // Covers a failed start as well as a master's message that Finish rejects, for example one of 31
  // bytes.
  if (!confirm.ok()) {
    DropPending(m.session, serial);
    Fail(client, s.from, m.session, "error");
    return;
  }
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(m.session);
    // Replaced by a newer "pair_start" of the same master meanwhile: that one answers.
    if (it == pending_.end() || it->second.serial != serial) return;
    it->second.state = std::move(started->state);
    it->second.ready = true;
  }
  // Sent after ready is set; otherwise a quick "pair_confirm" could arrive too early and be
  // ignored.
  Reply(client, s.from,
        {.kind = "pair_reply",
         .session = m.session,
         .name = host_name,
         .msg = started->msg,
         .confirm = *confirm});
}

void Pairer::Confirm(const base::Context& ctx, const ClientPtr& client,
                     const brokerclient::Signal& s, const pairing::Message& m) {
  Pending p;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(m.session);
    // A confirm from another master or key is dropped silently and leaves the entry for its real
    // owner.
    if (it == pending_.end() || !it->second.ready || it->second.master != s.from ||
        it->second.key != s.from_key) {
      return;
    }
    // Taking the entry out allows one proof per start, so each further guess costs another
    // attempt. It also frees the place while the owner is being asked.
    p = std::move(it->second);
    pending_.erase(it);
  }
  const base::Logger& log = cfg_.log;
  const std::string shown = FormatID(p.master);
  if (!p.state.Verify(m.confirm).ok()) {
    log.Warn("pairing failed: wrong code or password",
             {{"master", shown}, {"name", p.name}, {"method", p.method}});
    Fail(client, s.from, m.session, "bad_code");
    return;
  }
  if (p.code) {
    {
      std::lock_guard lock(mu_);
      // Compared first, because OpenCode may have put a newer code in place meanwhile, and that
      // one must stay.
      if (code_ == p.code) code_.reset();  // a proven code is used up, whatever the answer
    }
    if (!AskOwner(ctx, *p.code, p)) {
      log.Info("pairing refused on the host",
               {{"master", shown}, {"name", p.name}, {"method", p.method}});
      p.code->Emit({.event = "done", .reason = "refused"});
      Fail(client, s.from, m.session, "refused");
      return;
    }
  } else {
    std::lock_guard lock(mu_);
    pw_fails_ = 0;
  }
  // Saved before success is reported, so "pair_done" with ok means that the master is stored.
  if (base::Status err = cfg_.store->Pair(p.master, p.key, p.name); !err.ok()) {
    log.Error("pairing: saving failed",
              {{"master", shown}, {"name", p.name}, {"method", p.method}, {"err", err}});
    if (p.code) p.code->Emit({.event = "done", .reason = "error"});
    Fail(client, s.from, m.session, "error");
    return;
  }
  log.Info("master paired", {{"master", shown}, {"name", p.name}, {"method", p.method}});
  if (p.code) p.code->Emit({.event = "done", .name = p.name, .id = p.master, .ok = true});
  Reply(client, s.from, {.kind = "pair_done", .session = m.session, .ok = true});
}

bool Pairer::AskOwner(const base::Context& ctx, CodeSession& code, const Pending& p) {
  // Armed before the question is shown, so the owner has the whole time to answer.
  base::Timer limit(*cfg_.clock, kOwnerAnswer);
  std::string fingerprint;
  // If the key does not decode, the fingerprint stays empty and is left out of the event's JSON.
  if (auto key = identity::DecodeKey(p.key); key.ok()) fingerprint = pairing::Fingerprint(*key);
  code.Emit({.event = "request", .name = p.name, .id = p.master, .fingerprint = fingerprint});
  const int got =
      base::WaitAny(ctx, {&code.answers_, &code.closed_, &limit.C(), &life_.first.DoneSignal()});
  // Index 0 is the answer; a closed session, the time limit and the end of either context all
  // count as a refusal.
  if (got != 0) return false;
  auto answer = code.answers_.TryRecv();
  return answer && *answer;
}

void Pairer::Reply(const ClientPtr& client, const std::string& to, pairing::Message reply) {
  // The deadline hangs from life_, so destroying the pairer also ends a send in progress. A failed
  // send is not retried.
  auto [ctx, cancel] = NetworkDeadline(life_.first);
  (void)client->Send(ctx, to, reply.ToJSON());
  cancel();
}

void Pairer::Fail(const ClientPtr& client, const std::string& to, const std::string& session,
                  const std::string& reason) {
  Reply(client, to, {.kind = "pair_done", .session = session, .reason = reason});
}

// The serial keeps a failed older start from erasing a newer one under the same session: if 7
// fails after 8 has taken the place, 8 stays.
void Pairer::DropPending(const std::string& session, uint64_t serial) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(session);
  if (it != pending_.end() && it->second.serial == serial) pending_.erase(it);
}

}  // namespace kr::host
