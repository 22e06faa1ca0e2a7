#include "internal/host/host.h"

#include <algorithm>

#include "internal/host/instance_lock.h"
#include "internal/host/session.h"
#include "internal/identity/identity.h"
#include "internal/peerlink/reject.h"

namespace kr::host {
namespace {

using namespace std::chrono_literals;
using identity::FormatID;

constexpr base::Duration kMaxBackoff = 30s;
constexpr base::Duration kICERefresh = 6h;
// A device that is not paired hears "not_allowed" (and is logged) once per interval: refusing
// each offer of a flood costs a broker round trip. Its other offers, and the offers of devices
// beyond the cap, are dropped before they take a place in the connection's signal queue, where
// they would push out a paired master's. Devices beyond the cap get no answer.
constexpr base::Duration kRefusalInterval = 10s;
constexpr size_t kMaxRefused = 4096;
constexpr size_t kMaxQueuedRefusals = 64;

bool IsPairing(const std::string& kind) { return kind.size() > 4 && kind.starts_with("pair_"); }

Config WithDefaults(Config cfg) {
  if (!cfg.clock) cfg.clock = &base::RealClock();
  if (cfg.handover_timeout <= base::Duration(0)) cfg.handover_timeout = 30s;
  return cfg;
}

}  // namespace

Host::Host(Config cfg)
    : cfg_(WithDefaults(std::move(cfg))),
      admission_(
          cfg_, cfg_.session ? cfg_.session
                             : [this](const base::Context& ctx, const SessionRequest& req) {
                                 return RunSession(ctx, cfg_, req);
                               }),
      refusals_(kMaxQueuedRefusals) {}

Host::~Host() = default;

base::Status Host::Run(const base::Context& ctx) {
  std::unique_ptr<InstanceLock> lock;
  if (!cfg_.lock_path.empty()) {
    auto locked = InstanceLock::Acquire(cfg_.lock_path);
    if (!locked.ok()) return locked.status();
    lock = std::move(*locked);
  }
  // The control socket lives until Run returns: its destructor closes it and removes its file.
  std::unique_ptr<CtlServer> ctl;
  if (!cfg_.ctl_path.empty()) {
    auto started = CtlServer::Start(ctx, cfg_, *this, cfg_.ctl_path);
    if (!started.ok()) return started.status();
    ctl = std::move(*started);
  }
  base::Clock& clock = *cfg_.clock;
  base::Duration delay = 1s;
  bool shut_down = false;
  for (;;) {
    if (ctx.Done()) {
      if (!shut_down) admission_.Shutdown();
      return base::Status::OK();
    }
    auto dialed =
        brokerclient::Client::Dial(ctx, cfg_.broker_url, cfg_.identity, "host", Name(),
                                   base::RealClock(), {}, [this](const brokerclient::Signal& s) {
                                     return WorthQueueing(s);
                                   });
    if (!dialed.ok()) {
      if (ctx.Done()) continue;
      cfg_.log.Warn("broker unreachable", {{"err", dialed.status()}, {"retry_in", delay}});
      (void)base::SleepFor(ctx, clock, delay);
      delay = std::min(2 * delay, kMaxBackoff);
      continue;
    }
    ClientPtr client = std::move(*dialed);
    admission_.SetBroker(client);  // first: who reads "online" in the log may ask for the status
    cfg_.log.Info("online", {{"id", FormatID(client->DeviceID())}, {"broker", cfg_.broker_url}});
    Serve(ctx, client);
    // At a stop the sessions end first, while a session still being set up can tell its master
    // why through this connection.
    if (ctx.Done()) {
      admission_.Shutdown();
      shut_down = true;
    }
    admission_.SetBroker(nullptr);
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
  if (IsPairing(kind)) {
    pair_.Handle(ctx, client, s);
    return;
  }
  auto master = cfg_.store->FindMaster(s.from);
  const bool paired = master && master->key == s.from_key;
  if (kind == "offer") {
    if (paired) {
      admission_.Offer(ctx, client, s, *master, std::move(*key));
      return;
    }
    // The filter let it in within the refusal budget.
    cfg_.log.Warn("session refused: master not paired", {{"master", FormatID(s.from)}});
    // Sent from a queue of its own: waiting for the broker here would hold up the signals
    // behind this one.
    (void)refusals_.TryPost([ctx, client, s] {
      auto [rctx, cancel] = NetworkDeadline(ctx);
      peerlink::Reject(rctx, *client, s, "not_allowed");
      cancel();
    });
  } else if (kind == "watch" && paired) {
    admission_.Watch(ctx, client, s.from);
  } else if (kind == "unwatch") {
    admission_.Unwatch(s.from);
  } else if (kind == "takeover" && paired) {
    admission_.Takeover(ctx, client, s.from, master->name);
  }
}

bool Host::WorthQueueing(const brokerclient::Signal& s) {
  auto master = cfg_.store->FindMaster(s.from);
  if (master && master->key == s.from_key) return true;
  auto payload = peerlink::DecodePayload(s.payload);
  if (!payload.ok()) return false;
  // Pairing is how a stranger becomes a master; the pairer keeps its own limits. Anything else
  // a stranger sends is ignored but an offer, which is refused.
  if (IsPairing(payload->kind)) return true;
  return payload->kind == "offer" && MayRefuse(s.from);
}

bool Host::MayRefuse(const std::string& from) {
  const base::Time now = cfg_.clock->Now();
  const auto recent = [&](const auto& entry) { return now - entry.second < kRefusalInterval; };
  if (auto it = refused_.find(from); it != refused_.end() && recent(*it)) return false;
  if (refused_.size() >= kMaxRefused) {
    std::erase_if(refused_, [&](const auto& entry) { return !recent(entry); });
    if (refused_.size() >= kMaxRefused) return false;
  }
  refused_[from] = now;
  return true;
}

Admission::State Host::Snapshot() { return admission_.Snapshot(); }

FoundResult Host::Revoke(const std::string& id) {
  FoundResult result = cfg_.store->Revoke(id);
  if (admission_.EndSession(id, "revoked")) {
    cfg_.log.Info("session ended: master revoked", {{"master", FormatID(id)}});
  }
  admission_.Unwatch(id);
  return result;
}

bool Host::Disconnect() {
  const bool ended = admission_.EndSession("", "local");
  if (ended) cfg_.log.Info("session ended at this PC");
  return ended;
}

}  // namespace kr::host
