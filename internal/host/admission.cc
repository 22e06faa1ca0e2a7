/*
 * Decides which master may hold the PC and runs its session. Offer fills slot_ or refuses with
 * "busy"; the admitted session runs on a task, after which Release empties the slot and has the
 * waiting masters told "free". A session is ended by writing a reason into its slot and cancelling
 * its context, but the slot stays taken until the session function returns. Handover asks the
 * holder and, on a yes, reserves the PC for the asker before it cancels the old session. Methods
 * ending in Locked need mu_ held; notices go out after it is let go.
 */
#include "internal/host/admission.h"

#include <unistd.h>

#include <algorithm>

#include "internal/base/files.h"
#include "internal/base/notification.h"
#include "internal/host/resume_ticket.h"
#include "internal/host/session.h"
#include "internal/identity/identity.h"
#include "internal/peerlink/reject.h"

namespace kr::host {
namespace {

using namespace std::chrono_literals;
using identity::FormatID;

constexpr base::Duration kReservation = 20s;    // the PC held for the new master
constexpr base::Duration kOldSessionGone = 5s;  // wait for the handed-over session to end
constexpr base::Duration kFreeDelay = 20s;      // "free" notices while a reservation holds
constexpr base::Duration kWaiterLifetime = 8h;
constexpr base::Duration kResumeFor = 60s;
constexpr base::Duration kSessionStopWait = 3s;
constexpr size_t kMaxResumeFile = 64 * 1024;  // one master ID and a time

int64_t UnixSeconds(base::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// Empty fields and a false ok are left out: a refused takeover becomes kind "takeover_result" and
// reason "busy", with no "ok" key.
base::OrderedJson EncodeNotice(const Notice& n) {
  base::OrderedJson j;
  j["kind"] = n.kind;
  if (!n.session.empty()) j["session"] = n.session;
  if (n.ok) j["ok"] = true;
  if (!n.reason.empty()) j["reason"] = n.reason;
  if (!n.by.empty()) j["by"] = n.by;
  return j;
}

// The session that holds the PC. Every field is read and written under the admission's mutex.
struct Admission::Slot {
  std::string master;  // device ID
  std::string name;    // the master's stored name at admission
  base::Time since;
  bool active = false;  // peer link up and the master still paired
  base::CancelFunc cancel;
  EndReason end;
  SendFunc send;                             // set together with active
  std::shared_ptr<base::Chan<bool>> answer;  // only while a takeover question is pending
  base::Time input;                          // last input from the master
  base::Notification released;               // the slot no longer holds the PC
};

// The session's view of its own slot. Sharing ownership keeps the slot readable after Release has
// emptied slot_; the admission is held by reference and must outlive the handle.
class Admission::SlotHandle final : public SessionSlot {
 public:
  SlotHandle(Admission& a, std::shared_ptr<Slot> slot) : a_(a), s_(std::move(slot)) {}

  const std::string& Master() const override { return s_->master; }
  void Activate(SendFunc send) override {
    std::lock_guard lock(a_.mu_);
    // Until this is set, Handover answers "busy" instead of asking and Shutdown writes no ticket.
    // Setting send under the same lock means that Handover finds it whenever active is true.
    s_->active = true;
    s_->send = std::move(send);
    s_->input = a_.cfg_.clock->Now();
  }
  EndReason Reason() override {
    std::lock_guard lock(a_.mu_);
    return s_->end;
  }
  void SetReason(const std::string& reason) override {
    std::lock_guard lock(a_.mu_);
    s_->end.reason = reason;
  }
  bool End(const std::string& reason) override {
    std::lock_guard lock(a_.mu_);
    // After Release, or once another session holds the PC, there is nothing to end and the caller
    // gets false.
    if (a_.slot_ != s_) return false;
    s_->end.reason = reason;
    s_->cancel();
    return true;
  }
  void NoteInput() override {
    std::lock_guard lock(a_.mu_);
    s_->input = a_.cfg_.clock->Now();
  }
  base::Time LastInput() override {
    std::lock_guard lock(a_.mu_);
    return s_->input;
  }
  void AnswerHandover(bool yes) override {
    std::lock_guard lock(a_.mu_);
    // The channel exists only while a question is open, so a late answer is dropped. TrySend does
    // not wait, which matters with the mutex held.
    if (s_->answer) s_->answer->TrySend(yes);
  }

 private:
  Admission& a_;
  const std::shared_ptr<Slot> s_;
};

Admission::Admission(const Config& cfg, SessionFunc session)
    : cfg_(cfg), session_(std::move(session)) {
  if (cfg_.store) LoadResume();
}

Admission::~Admission() {
  // A session still running (Run never stopped) ends now; its release may arm a timer.
  {
    std::lock_guard lock(mu_);
    if (slot_) slot_->cancel();
  }
  // Waited for without mu_, because each session task takes it in Release.
  sessions_.WaitFor(std::chrono::hours(24));
  std::list<PendingTimer> timers;
  {
    std::lock_guard lock(mu_);
    timers.swap(timers_);
  }
  // Stopped outside the lock, since a timer's function may itself be taking mu_.
  for (auto& t : timers) t.handle->Stop();
}

void Admission::SetBroker(ClientPtr client) {
  std::lock_guard lock(mu_);
  bc_ = std::move(client);
}

void Admission::AfterLocked(base::Duration d, std::function<void()> fn) {
  timers_.remove_if([](const PendingTimer& t) { return t.fired->load(); });
  // The flag is shared with the callback because the handle does not exist until AfterFunc
  // returns; it lets a later call drop the spent entry.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  auto handle = cfg_.clock->AfterFunc(d, [fired, fn = std::move(fn)] {
    fired->store(true);
    fn();
  });
  timers_.push_back({std::move(fired), std::move(handle)});
}

// Expiry is judged at each call. No timer clears reserved_, so a lapsed reservation may stay
// stored without effect.
bool Admission::ReservedLocked() { return !reserved_.empty() && cfg_.clock->Now() < res_until_; }

// Returns nothing when from may come in. A taken slot refuses even the master that holds it, while
// a reservation lets its own master pass.
std::optional<peerlink::Payload> Admission::BusyLocked(const std::string& from) {
  if (slot_) {
    return peerlink::Payload{
        .reason = "busy", .by = slot_->name, .since = UnixSeconds(slot_->since)};
  }
  if (ReservedLocked() && reserved_ != from) {
    auto m = cfg_.store->FindMaster(reserved_);
    // The reserved master may have left the store since; its formatted ID then stands in for the
    // name.
    return peerlink::Payload{.reason = "busy",
                             .by = m ? m->name : FormatID(reserved_),
                             .since = UnixSeconds(cfg_.clock->Now())};
  }
  return std::nullopt;
}

void Admission::SendNotice(const base::Context& ctx, const ClientPtr& client, const std::string& to,
                           const Notice& n) {
  if (!client) return;
  auto [nctx, cancel] = NetworkDeadline(ctx);
  (void)client->Send(nctx, to, EncodeNotice(n));
  cancel();
}

void Admission::Offer(const base::Context& run_ctx, const ClientPtr& client,
                      const brokerclient::Signal& s, const Master& master, std::string peer_key) {
  // A session outlives the broker connection it came on: only a stop or an end reason ends it.
  auto [sctx, cancel] = base::WithCancel(base::WithoutCancel(run_ctx));
  std::shared_ptr<Slot> slot;
  bool resumed = false;
  std::optional<peerlink::Payload> busy;
  {
    std::lock_guard lock(mu_);
    // The test and the claim of the slot share one lock, so two offers at once cannot both find
    // the PC free.
    busy = BusyLocked(s.from);
    if (!busy) {
      slot = std::make_shared<Slot>();
      slot->master = s.from;
      slot->name = master.name;
      slot->since = cfg_.clock->Now();
      slot->cancel = cancel;
      slot_ = slot;
      reserved_.clear();
      // The mark counts once: whoever is admitted clears it, but only the master it names gets a
      // resumed session.
      resumed = resume_ == s.from;
      resume_.clear();
      waiters_.erase(s.from);
    }
  }
  if (busy) {
    cancel();
    auto [rctx, rcancel] = NetworkDeadline(run_ctx);
    peerlink::RejectWith(rctx, *client, s, *busy);
    rcancel();
    return;
  }
  SessionRequest req{
      client, std::move(peer_key), master, std::make_shared<SlotHandle>(*this, slot), s, resumed};
  sessions_.Go([this, run_ctx, sctx, cancel, slot, req = std::move(req)] {
    base::Status err = session_(sctx, req);
    // Uses run_ctx because sctx may already be cancelled, and a notice sent under it would have no
    // time left.
    Release(run_ctx, slot);
    if (!err.ok()) {
      cfg_.log.Error("session failed", {{"master", FormatID(req.signal.from)}, {"err", err}});
    }
    cancel();
  });
}

void Admission::Watch(const base::Context& ctx, const ClientPtr& client, const std::string& from) {
  {
    std::lock_guard lock(mu_);
    if (BusyLocked(from)) {
      // Listed under the same lock as the busy test, so a release cannot slip in between and leave
      // this master untold. Asking again renews its time.
      waiters_[from] = cfg_.clock->Now();
      return;
    }
  }
  SendNotice(ctx, client, from, {.kind = "free"});
}

void Admission::Unwatch(const std::string& from) {
  std::lock_guard lock(mu_);
  waiters_.erase(from);
}

void Admission::Release(const base::Context& ctx, const std::shared_ptr<Slot>& slot) {
  bool reserved;
  {
    std::lock_guard lock(mu_);
    if (slot_ == slot) slot_.reset();
    reserved = ReservedLocked();
    // For example, a handover accepted at 0 s reserves until 20 s; if the old session ends at 2 s,
    // the notice is tried at 22 s, when that reservation has lapsed.
    if (reserved) {
      // The new master gets its chance first; a late notice is harmless (NotifyFree checks).
      AfterLocked(kFreeDelay, [this, ctx] { tasks_.Go([this, ctx] { NotifyFree(ctx); }); });
    }
  }
  // Comes after slot_ is emptied, so a Handover woken by it invites the new master to a PC this
  // session no longer holds.
  slot->released.Notify();
  if (!reserved) NotifyFree(ctx);
}

void Admission::NotifyFree(const base::Context& ctx) {
  std::vector<std::string> to;
  ClientPtr client;
  {
    std::lock_guard lock(mu_);
    // State may have changed since the call was arranged. Returning here keeps the waiting list
    // for a later release.
    if (slot_ || !bc_ || ReservedLocked()) return;
    client = bc_;
    const base::Time now = cfg_.clock->Now();
    for (auto& [id, asked] : waiters_) {
      if (now - asked < kWaiterLifetime) to.push_back(id);
    }
    // Each wait gives one notice at most; entries of 8 hours or more are dropped without one.
    waiters_.clear();
  }
  for (const std::string& id : to) SendNotice(ctx, client, id, {.kind = "free"});
}

bool Admission::EndSession(const std::string& master, const std::string& reason) {
  std::lock_guard lock(mu_);
  if (!slot_ || (!master.empty() && master != slot_->master)) return false;
  // The reason and the cancel share one lock, so a session woken by the cancel finds its reason in
  // the slot.
  slot_->end.reason = reason;
  slot_->cancel();
  return true;
}

Admission::State Admission::Snapshot() {
  std::lock_guard lock(mu_);
  State st;
  st.online = bc_ != nullptr;
  if (slot_) st.session = SessionInfo{slot_->master, slot_->name, slot_->since};
  st.waiting = waiters_.size();
  return st;
}

void Admission::Takeover(const base::Context& ctx, const ClientPtr& client, const std::string& from,
                         const std::string& name) {
  tasks_.Go([this, ctx, client, from, name] { Handover(ctx, client, from, name); });
}

void Admission::Handover(const base::Context& ctx, const ClientPtr& client, const std::string& from,
                         const std::string& name) {
  std::shared_ptr<Slot> slot;
  std::shared_ptr<base::Chan<bool>> answer;
  SendFunc send;
  {
    std::unique_lock lock(mu_);
    // Nobody needs asking. No reservation is made, so the asker's next offer is judged afresh.
    if (!slot_ && !BusyLocked(from)) {
      lock.unlock();
      SendNotice(ctx, client, from, {.kind = "takeover_result", .ok = true});
      return;
    }
    // Refused without a question when the PC is reserved for another, the session is still being
    // set up, the asker is the holder, or another question is open.
    if (!slot_ || !slot_->active || slot_->master == from || takeover_) {
      lock.unlock();
      SendNotice(ctx, client, from, {.kind = "takeover_result", .reason = "busy"});
      return;
    }
    takeover_ = true;
    // Copies let the question and the wait run without mu_, even if the slot is released
    // meanwhile.
    slot = slot_;
    answer = slot->answer = std::make_shared<base::Chan<bool>>(1);
    send = slot->send;
  }
  cfg_.log.Info("handover requested",
                {{"by", FormatID(from)}, {"name", name}, {"holder", FormatID(slot->master)}});
  // The answer time runs from before the question leaves, so the holder never has more of it.
  base::Timer deadline(*cfg_.clock, cfg_.handover_timeout);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(cfg_.handover_timeout);
  send({.t = "handover", .name = name, .seconds = static_cast<int>(seconds.count())});

  // Index 0 is the answer channel; any other result counts as unanswered.
  const bool answered = base::WaitAny(ctx, {answer.get(), &deadline.C()}) == 0;
  const bool yes = answered && answer->TryRecv().value_or(false);
  {
    std::lock_guard lock(mu_);
    takeover_ = false;
    slot->answer.reset();
    if (yes) {
      // Set before the cancel and under the same lock, so when the old session lets go, other
      // masters are still refused and Release delays "free".
      reserved_ = from;
      res_until_ = cfg_.clock->Now() + kReservation;
      // The holder's session may have ended by itself during the question; then only the
      // reservation is made.
      if (slot_ == slot) {
        slot->end = {.reason = "handover", .by_name = name};
        slot->cancel();
      }
    }
  }
  if (yes) {
    // A session slow to end delays the reply by 5 s at most; the asker is told ok either way.
    base::Timer gone(*cfg_.clock, kOldSessionGone);
    (void)base::WaitAny(ctx, {&slot->released, &gone.C()});
    cfg_.log.Info("session handed over", {{"to", FormatID(from)}, {"name", name}});
    SendNotice(ctx, client, from, {.kind = "takeover_result", .ok = true});
    return;
  }
  if (answered) {
    SendNotice(ctx, client, from, {.kind = "takeover_result", .reason = "refused"});
  } else {
    // Withdraws the question at the holder, which is needed only when no answer came.
    send({.t = "handover_cancel"});
    SendNotice(ctx, client, from, {.kind = "takeover_result", .reason = "timeout"});
  }
  cfg_.log.Info("handover refused", {{"by", FormatID(from)}, {"answered", answered}});
}

void Admission::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (slot_) {
      // Only an active session is resumed; one being set up is told why it ends all the same.
      if (slot_->end.reason.empty()) {
        // A reason set earlier stays, so a session already ending through a handover leaves no
        // ticket.
        slot_->end.reason = "update";
        if (slot_->active) {
          if (base::Status err = SaveResumeLocked(slot_->master); !err.ok()) {
            cfg_.log.Warn("resume ticket", {{"err", err}});
          }
        }
      }
      slot_->cancel();
    }
  }
  sessions_.WaitFor(kSessionStopWait);
}

std::string Admission::ResumePath() const {
  return base::JoinPath(base::DirName(cfg_.store->path()), "resume.json");
}

base::Status Admission::SaveResumeLocked(const std::string& master) {
  if (!cfg_.store) return base::Status::OK();
  return base::ReplaceFile(ResumePath(),
                           EncodeResumeTicket({master, cfg_.clock->Now() + kResumeFor}));
}

void Admission::LoadResume() {
  const std::string path = ResumePath();
  auto text = base::ReadStoredFile(path, kMaxResumeFile);
  if (!text.ok()) return;
  ::unlink(path.c_str());
  // The file is removed before it is decoded, so a ticket is read once, even when it is damaged or
  // expired.
  auto ticket = DecodeResumeTicket(*text);
  if (!ticket.ok() || cfg_.clock->Now() > ticket->until) return;
  const std::string master = ticket->master;
  const base::Time until = ticket->until;
  // A master no longer in the store gets no reservation.
  if (!cfg_.store->FindMaster(master)) return;
  std::lock_guard lock(mu_);
  // reserved_ keeps others out, while resume_ makes Offer mark the session as resumed.
  reserved_ = resume_ = master;
  res_until_ = until;
  cfg_.log.Info("session kept for its master after the restart", {{"master", FormatID(master)}});
  // Offer compares resume_ without looking at the time, so a timer must clear it when the ticket
  // runs out.
  AfterLocked(until - cfg_.clock->Now(), [this, master] {
    std::lock_guard l(mu_);
    if (resume_ == master) resume_.clear();
  });
}

}  // namespace kr::host
