// Admission, the waiting list, takeover and release: who holds the PC.
#include <algorithm>

#include "internal/host/host.h"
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

int64_t UnixSeconds(base::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

bool Host::ReservedLocked() { return !reserved_.empty() && cfg_.clock->Now() < res_until_; }

std::optional<peerlink::Payload> Host::BusyLocked(const std::string& from) {
  if (slot_) {
    return peerlink::Payload{
        .reason = "busy", .by = slot_->name, .since = UnixSeconds(slot_->since)};
  }
  if (ReservedLocked() && reserved_ != from) {
    auto m = cfg_.store->FindMaster(reserved_);
    return peerlink::Payload{.reason = "busy",
                             .by = m ? m->name : FormatID(reserved_),
                             .since = UnixSeconds(cfg_.clock->Now())};
  }
  return std::nullopt;
}

void Host::SendNotice(const base::Context& ctx, const ClientPtr& client, const std::string& to,
                      const Notice& n) {
  if (!client) return;
  auto [nctx, cancel] = NetworkDeadline(ctx);
  (void)client->Send(nctx, to, EncodeNotice(n));
  cancel();
}

void Host::Admit(const base::Context& ctx, const ClientPtr& client, const brokerclient::Signal& s,
                 const Master& master, std::string peer_key) {
  // A session outlives the broker connection it came on: only a stop or an end reason ends it.
  auto [sctx, cancel] = base::WithCancel(base::WithoutCancel(ctx));
  std::shared_ptr<Slot> slot;
  bool resumed = false;
  std::optional<peerlink::Payload> busy;
  {
    std::lock_guard lock(mu_);
    busy = BusyLocked(s.from);
    if (!busy) {
      slot = std::make_shared<Slot>();
      slot->master = s.from;
      slot->name = master.name;
      slot->since = cfg_.clock->Now();
      slot->cancel = cancel;
      slot_ = slot;
      reserved_.clear();
      resumed = resume_ == s.from;
      resume_.clear();
      waiters_.erase(s.from);
    }
  }
  if (busy) {
    cancel();
    auto [rctx, rcancel] = NetworkDeadline(ctx);
    peerlink::RejectWith(rctx, *client, s, *busy);
    rcancel();
    return;
  }
  SessionRequest req{client, std::move(peer_key), master, slot, s, resumed};
  sessions_.Go([this, ctx, sctx, cancel, req = std::move(req)] {
    base::Status err = cfg_.session(sctx, *this, req);
    Release(ctx, req.slot);
    if (!err.ok()) {
      cfg_.log.Error("session failed", {{"master", FormatID(req.signal.from)}, {"err", err}});
    }
    cancel();
  });
}

void Host::Watch(const base::Context& ctx, const ClientPtr& client, const std::string& from) {
  {
    std::lock_guard lock(mu_);
    if (BusyLocked(from)) {
      waiters_[from] = cfg_.clock->Now();
      return;
    }
  }
  SendNotice(ctx, client, from, {.kind = "free"});
}

void Host::Release(const base::Context& ctx, const std::shared_ptr<Slot>& slot) {
  bool reserved;
  {
    std::lock_guard lock(mu_);
    if (slot_ == slot) slot_.reset();
    reserved = ReservedLocked();
    if (reserved) {
      // The new master gets its chance first; a late notice is harmless (NotifyFree checks).
      timers_.push_back(cfg_.clock->AfterFunc(
          kFreeDelay, [this, ctx] { tasks_.Go([this, ctx] { NotifyFree(ctx); }); }));
    }
  }
  slot->released.Close();
  if (!reserved) NotifyFree(ctx);
}

void Host::NotifyFree(const base::Context& ctx) {
  std::vector<std::string> to;
  ClientPtr client;
  {
    std::lock_guard lock(mu_);
    if (slot_ || !bc_ || ReservedLocked()) return;
    client = bc_;
    const base::Time now = cfg_.clock->Now();
    for (auto& [id, asked] : waiters_) {
      if (now - asked < kWaiterLifetime) to.push_back(id);
    }
    waiters_.clear();
  }
  for (const std::string& id : to) SendNotice(ctx, client, id, {.kind = "free"});
}

bool Host::EndSession(const std::string& master, const std::string& reason) {
  std::lock_guard lock(mu_);
  if (!slot_ || (!master.empty() && master != slot_->master)) return false;
  slot_->reason = reason;
  slot_->cancel();
  return true;
}

FoundResult Host::Revoke(const std::string& id) {
  FoundResult result = cfg_.store->Revoke(id);
  if (EndSession(id, "revoked")) {
    cfg_.log.Info("session ended: master revoked", {{"master", FormatID(id)}});
  }
  std::lock_guard lock(mu_);
  waiters_.erase(id);
  return result;
}

bool Host::Disconnect() {
  const bool ended = EndSession("", "local");
  if (ended) cfg_.log.Info("session ended at this PC");
  return ended;
}

void Host::Handover(const base::Context& ctx, const ClientPtr& client, const std::string& from,
                    const std::string& name) {
  std::shared_ptr<Slot> slot;
  std::shared_ptr<base::Chan<bool>> answer;
  SendFunc send;
  {
    std::unique_lock lock(mu_);
    if (!slot_ && !BusyLocked(from)) {
      lock.unlock();
      SendNotice(ctx, client, from, {.kind = "takeover_result", .ok = true});
      return;
    }
    if (!slot_ || !slot_->active || slot_->master == from || takeover_) {
      lock.unlock();
      SendNotice(ctx, client, from, {.kind = "takeover_result", .reason = "busy"});
      return;
    }
    takeover_ = true;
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

  const bool answered = base::WaitAny(ctx, {answer.get(), &deadline.C()}) == 0;
  const bool yes = answered && answer->TryRecv().value_or(false);
  {
    std::lock_guard lock(mu_);
    takeover_ = false;
    slot->answer.reset();
    if (yes) {
      reserved_ = from;
      res_until_ = cfg_.clock->Now() + kReservation;
      if (slot_ == slot) {
        slot->reason = "handover";
        slot->by_name = name;
        slot->cancel();
      }
    }
  }
  if (yes) {
    base::Timer gone(*cfg_.clock, kOldSessionGone);
    (void)base::WaitAny(ctx, {&slot->released, &gone.C()});
    cfg_.log.Info("session handed over", {{"to", FormatID(from)}, {"name", name}});
    SendNotice(ctx, client, from, {.kind = "takeover_result", .ok = true});
    return;
  }
  if (answered) {
    SendNotice(ctx, client, from, {.kind = "takeover_result", .reason = "refused"});
  } else {
    send({.t = "handover_cancel"});
    SendNotice(ctx, client, from, {.kind = "takeover_result", .reason = "timeout"});
  }
  cfg_.log.Info("handover refused", {{"by", FormatID(from)}, {"answered", answered}});
}

}  // namespace kr::host
