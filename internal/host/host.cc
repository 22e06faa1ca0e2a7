#include "internal/host/host.h"

#include <unistd.h>

#include <algorithm>

#include "internal/base/files.h"
#include "internal/host/ctl_server.h"
#include "internal/host/pairer.h"
#include "internal/host/session.h"
#include "internal/identity/identity.h"
#include "internal/peerlink/reject.h"

namespace kr::host {
namespace {

using namespace std::chrono_literals;
using identity::FormatID;

constexpr base::Duration kMaxBackoff = 30s;
constexpr base::Duration kICERefresh = 6h;
constexpr base::Duration kSignalTimeout = 10s;  // each refusal and notice
constexpr base::Duration kResumeFor = 60s;
constexpr base::Duration kSessionStopWait = 3s;

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

std::pair<base::Context, base::CancelFunc> NetworkDeadline(const base::Context& ctx) {
  return base::WithTimeout(ctx, base::RealClock(), kSignalTimeout);
}

base::OrderedJson EncodeNotice(const Notice& n) {
  base::OrderedJson j;
  j["kind"] = n.kind;
  if (!n.session.empty()) j["session"] = n.session;
  if (n.ok) j["ok"] = true;
  if (!n.reason.empty()) j["reason"] = n.reason;
  if (!n.by.empty()) j["by"] = n.by;
  return j;
}

Host::Host(Config cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.clock) cfg_.clock = &base::RealClock();
  if (!cfg_.session) cfg_.session = RunSession;
  if (cfg_.handover_timeout <= base::Duration(0)) cfg_.handover_timeout = 30s;
  pair_ = std::make_unique<Pairer>(*this);
  if (cfg_.store) LoadResume();
}

Host::~Host() {
  // A session still running (Run never stopped) ends now; its release may arm a timer.
  {
    std::lock_guard lock(mu_);
    if (slot_) slot_->cancel();
  }
  sessions_.WaitFor(std::chrono::hours(24));
  std::vector<std::unique_ptr<base::TimerHandle>> timers;
  {
    std::lock_guard lock(mu_);
    timers.swap(timers_);
  }
  for (auto& t : timers) t->Stop();
}

std::string Host::Name() {
  if (!cfg_.name.empty()) return cfg_.name;
  if (cfg_.store) {
    if (std::string n = cfg_.store->Name(); !n.empty()) return n;
  }
  return HostName();
}

base::Status Host::Run(const base::Context& ctx) {
  // The control socket lives until Run returns: its destructor closes it and removes its file.
  std::unique_ptr<CtlServer> ctl;
  if (!cfg_.ctl_path.empty()) {
    auto started = CtlServer::Start(ctx, *this, cfg_.ctl_path);
    if (!started.ok()) return started.status();
    ctl = std::move(*started);
  }
  base::Clock& clock = *cfg_.clock;
  base::Duration delay = 1s;
  for (;;) {
    if (ctx.Done()) {
      Shutdown();
      return base::Status::OK();
    }
    auto dialed =
        brokerclient::Client::Dial(ctx, cfg_.broker_url, cfg_.identity, "host", Name());
    if (!dialed.ok()) {
      if (ctx.Done()) continue;
      cfg_.log.Warn("broker unreachable", {{"err", dialed.status()}, {"retry_in", delay}});
      (void)base::SleepFor(ctx, clock, delay);
      delay = std::min(2 * delay, kMaxBackoff);
      continue;
    }
    ClientPtr client = std::move(*dialed);
    cfg_.log.Info("online", {{"id", FormatID(client->DeviceID())}, {"broker", cfg_.broker_url}});
    {
      std::lock_guard lock(mu_);
      online_ = true;
      bc_ = client;
    }
    Serve(ctx, client);
    {
      std::lock_guard lock(mu_);
      online_ = false;
      bc_.reset();
    }
    client->Close();
    if (ctx.Done()) continue;
    cfg_.log.Warn("broker connection lost", {{"err", client->Err()}});
    delay = 1s;
  }
}

void Host::Serve(const base::Context& ctx, const ClientPtr& client) {
  base::Ticker refresh(*cfg_.clock, kICERefresh);
  auto& signals = client->Signals();
  for (;;) {
    switch (base::WaitAny(ctx, {&client->Done(), &signals, &refresh.C()})) {
      case 1:
        if (auto s = signals.TryRecv()) {
          OnSignal(ctx, client, *s);
        } else if (signals.IsClosed()) {
          return;
        }
        break;
      case 2: {
        (void)refresh.C().TryRecv();
        auto [rctx, cancel] = NetworkDeadline(ctx);
        auto servers = client->RefreshICE(rctx);
        cancel();
        if (!servers.ok()) cfg_.log.Warn("ICE refresh failed", {{"err", servers.status()}});
        break;
      }
      default:  // cancelled, or the connection ended
        return;
    }
  }
}

void Host::OnSignal(const base::Context& ctx, const ClientPtr& client,
                    const brokerclient::Signal& s) {
  auto payload = peerlink::DecodePayload(s.payload);
  if (!payload.ok()) return;
  auto key = identity::DecodeKey(s.from_key);
  if (!key.ok() || identity::DeviceID(*key) != s.from) {
    cfg_.log.Warn("signal with inconsistent identity ignored", {{"from", FormatID(s.from)}});
    return;
  }
  const std::string& kind = payload->kind;
  if (kind.size() > 4 && kind.starts_with("pair_")) {
    pair_->Handle(ctx, client, s);
    return;
  }
  auto master = cfg_.store->FindMaster(s.from);
  const bool paired = master && master->key == s.from_key;
  if (kind == "offer") {
    if (paired) {
      Admit(ctx, client, s, *master, std::move(*key));
      return;
    }
    cfg_.log.Warn("session refused: master not paired", {{"master", FormatID(s.from)}});
    auto [rctx, cancel] = NetworkDeadline(ctx);
    peerlink::Reject(rctx, *client, s, "not_allowed");
    cancel();
  } else if (kind == "watch" && paired) {
    Watch(ctx, client, s.from);
  } else if (kind == "unwatch") {
    std::lock_guard lock(mu_);
    waiters_.erase(s.from);
  } else if (kind == "takeover" && paired) {
    tasks_.Go([this, ctx, client, from = s.from, name = master->name] {
      Handover(ctx, client, from, name);
    });
  }
}

void Host::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (slot_) {
      if (slot_->active && slot_->reason.empty()) {
        slot_->reason = "update";
        if (base::Status err = SaveResumeLocked(slot_->master); !err.ok()) {
          cfg_.log.Warn("resume ticket", {{"err", err}});
        }
      }
      slot_->cancel();
    }
  }
  sessions_.WaitFor(kSessionStopWait);
}

std::string Host::ResumePath() const {
  return base::JoinPath(base::DirName(cfg_.store->path()), "resume.json");
}

base::Status Host::SaveResumeLocked(const std::string& master) {
  if (!cfg_.store) return base::Status::OK();
  base::OrderedJson ticket;
  ticket["master"] = master;
  ticket["until"] = base::FormatRFC3339(cfg_.clock->Now() + kResumeFor);
  return base::ReplaceFile(ResumePath(), base::EncodeJSON(ticket));
}

void Host::LoadResume() {
  const std::string path = ResumePath();
  auto text = base::ReadFile(path);
  if (!text.ok()) return;
  ::unlink(path.c_str());
  auto v = base::ParseJSON(*text);
  if (!v.ok()) return;
  std::string master;
  std::optional<base::Time> until;
  base::JsonReader r(*v);
  r.Str("master", master).OptTime("until", until);
  if (!r.status().ok() || !until || cfg_.clock->Now() > *until) return;
  if (!cfg_.store->FindMaster(master)) return;
  std::lock_guard lock(mu_);
  reserved_ = resume_ = master;
  res_until_ = *until;
  cfg_.log.Info("session kept for its master after the restart", {{"master", FormatID(master)}});
  timers_.push_back(cfg_.clock->AfterFunc(*until - cfg_.clock->Now(), [this, master] {
    std::lock_guard l(mu_);
    if (resume_ == master) resume_.clear();
  }));
}

Host::State Host::Snapshot() {
  std::lock_guard lock(mu_);
  State st;
  st.online = online_;
  if (slot_) st.session = SessionInfo{slot_->master, slot_->name, slot_->since};
  st.waiting = waiters_.size();
  return st;
}

void Host::Activate(const std::shared_ptr<Slot>& slot, SendFunc send) {
  std::lock_guard lock(mu_);
  slot->active = true;
  slot->send = std::move(send);
  slot->input = cfg_.clock->Now();
}

std::pair<std::string, std::string> Host::EndReason(const std::shared_ptr<Slot>& slot) {
  std::lock_guard lock(mu_);
  return {slot->reason, slot->by_name};
}

void Host::SetReason(const std::shared_ptr<Slot>& slot, const std::string& reason) {
  std::lock_guard lock(mu_);
  slot->reason = reason;
}

void Host::NoteInput(const std::shared_ptr<Slot>& slot) {
  std::lock_guard lock(mu_);
  slot->input = cfg_.clock->Now();
}

base::Time Host::LastInput(const std::shared_ptr<Slot>& slot) {
  std::lock_guard lock(mu_);
  return slot->input;
}

void Host::AnswerHandover(const std::shared_ptr<Slot>& slot, bool yes) {
  std::lock_guard lock(mu_);
  if (slot->answer) slot->answer->TrySend(yes);
}

}  // namespace kr::host
