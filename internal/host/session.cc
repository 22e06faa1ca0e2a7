#include "internal/host/session.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "internal/base/clock.h"
#include "internal/host/file_receiver.h"
#include "internal/host/live.h"
#include "internal/identity/identity.h"
#include "internal/media/rtcp.h"
#include "internal/peerlink/payload.h"
#include "internal/peerlink/peerlink.h"
#include "internal/peerlink/reject.h"

namespace kr::host {

namespace {

using namespace std::chrono_literals;
using identity::FormatID;

constexpr const char* kTitle = "Kestavine Remote";
constexpr base::Duration kConsentLimit = 30s;
constexpr base::Duration kIdleCheck = 30s;
constexpr base::Duration kAdaptPeriod = 5s;
constexpr base::Duration kSwitchBackWithin = 30s;
constexpr base::Duration kDisconnectedGrace = 15s;
constexpr base::Duration kFarewellPause = 200ms;

std::string Sprintf(const char* format, const std::string& arg) {
  const int n = std::snprintf(nullptr, 0, format, arg.c_str());
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), format, arg.c_str());
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string SizeText(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

// Replies "reject" with reason to the offer; sent even when the session was cancelled.
void RejectOffer(const base::Context& ctx, const SessionRequest& req, const std::string& reason) {
  auto [rctx, cancel] = NetworkDeadline(base::WithoutCancel(ctx));
  peerlink::Reject(rctx, *req.client, req.signal, reason);
  cancel();
}

// One session from set-up to its end; Run does the set-up and the loop, End the clean-up in the
// order the master and the journal expect.
class LiveSession {
 public:
  LiveSession(const base::Context& ctx, Host& h, const SessionRequest& req)
      : LiveSession(base::WithCancel(ctx), h, req) {}

  base::Status Run();
  void End(const base::Status& err);

 private:
  LiveSession(std::pair<base::Context, base::CancelFunc> scope, Host& h, const SessionRequest& req)
      : h_(h),
        req_(req),
        log_(h.log()),
        clock_(h.clock()),
        ctx_(std::move(scope.first)),
        cancel_(std::move(scope.second)) {
    entry_.master = req.master.id;
    entry_.name = req.master.name;
    entry_.start = base::TruncateToSeconds(clock_.Now());
  }

  // Ends the session when ICE or the connection fails, closes, or stays disconnected.
  void Watch();
  base::Status Loop();
  void StartVideoTask();

  Host& h_;
  const SessionRequest& req_;
  const base::Logger log_;
  base::Clock& clock_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  JournalEntry entry_;

  std::unique_ptr<Live> live_;
  std::shared_ptr<FileReceiver> files_;
  std::unique_ptr<peerlink::Session> link_;
  bool active_ = false;
  std::function<void()> banner_down_;

  // Sends control messages one at a time. The host keeps the send function on the slot and may
  // call it after the session ended (a takeover question timing out): it then does nothing.
  struct Sender {
    std::mutex mu;
    peerlink::DataChannel* control = nullptr;  // none once the session ends
  };
  const std::shared_ptr<Sender> sender_ = std::make_shared<Sender>();

  std::shared_ptr<base::Chan<base::Status>> video_result_ =
      std::make_shared<base::Chan<base::Status>>(1);
  std::shared_ptr<std::atomic<peerlink::ConnectionState>> state_ =
      std::make_shared<std::atomic<peerlink::ConnectionState>>(
          peerlink::ConnectionState::kConnected);
  // Second looks at a disconnected connection, stopped at the end.
  std::mutex rechecks_mu_;
  std::vector<std::unique_ptr<base::TimerHandle>> rechecks_;
  base::TaskGroup tasks_;  // the video task and the RTCP readers
};

base::Status LiveSession::Run() {
  const Config& cfg = h_.config();
  const Rights rights = req_.master.EffectiveRights();
  const std::string master = FormatID(req_.master.id);
  if (req_.resumed) log_.Info("session resumed after a restart", {{"master", master}});

  if (!rights.unattended && !req_.resumed) {
    auto offer = peerlink::DecodePayload(req_.signal.payload);
    {
      auto [nctx, cancel] = NetworkDeadline(ctx_);
      (void)req_.client->Send(
          nctx, req_.signal.from,
          EncodeNotice({.kind = "confirming", .session = offer.ok() ? offer->session : ""}));
      cancel();
    }
    base::Result<bool> yes = base::Status::Error(kNoLocalInterface);
    if (cfg.ui) {
      auto [actx, cancel] = base::WithTimeout(ctx_, clock_, kConsentLimit);
      yes =
          cfg.ui->Ask(actx, kTitle,
                      Sprintf("« %s » demande à prendre le contrôle de ce PC.", req_.master.name));
      cancel();
    }
    if (!yes.ok() || !*yes) {
      entry_.reason = yes.ok() ? "not_confirmed" : "no_confirm";
      log_.Info("session not confirmed at this PC", {{"master", master}, {"err", yes.status()}});
      RejectOffer(ctx_, req_, entry_.reason);
      return base::Status::OK();
    }
  }

  auto engine = cfg.open_desktop ? cfg.open_desktop(cfg.engine, "")
                                 : base::Result<std::shared_ptr<desktop::Engine>>(
                                       base::Status::Error("desktop: no engine available"));
  if (!engine.ok()) {
    RejectOffer(ctx_, req_, "no_desktop");
    return engine.status();
  }
  live_ = std::make_unique<Live>(h_, rights, req_.slot);
  {
    std::lock_guard lock(live_->mu);
    live_->engine = *engine;
    live_->in = std::make_shared<Input>(*engine);
    const desktop::Engine::Dimensions size = live_->engine->Size();
    const media::Params p = live_->ParamsLocked(size.width, size.height);
    auto video = media::NewVideo(live_->engine->Video(p), p.width, p.height,
                                 [log = log_](const std::string& msg) {
                                   log.Warn("video", {{"msg", msg}});
                                 });
    if (!video.ok()) return video.status();
    live_->video = std::move(*video);
    live_->changed = clock_.Now();
    if (auto* sound = dynamic_cast<desktop::Sound*>(live_->engine.get())) {
      live_->audio = media::NewAudio(sound->Audio(), [log = log_](const std::string& msg) {
        log.Warn("audio", {{"msg", msg}});
      });
    }
  }

  files_ = std::make_shared<FileReceiver>(cfg.files_dir, rights.files);

  Live* live = live_.get();
  peerlink::Options opts{
      .force_relay = cfg.force_relay,
      .include_loopback = cfg.include_loopback,
      .timeout = cfg.setup_timeout,
      .prepare =
          [this, live](peerlink::PeerConnection& pc) {
            if (base::Status s = peerlink::AddTrack(pc, live->video->Track()); !s.ok()) return s;
            tasks_.Go([this, live] {
              media::ReadRTCP(ctx_, *live->video->Track(), live->video.get(),
                              [live](double f) { live->ReportLoss(f); });
            });
            if (live->audio) {
              if (base::Status s = peerlink::AddTrack(pc, live->audio->Track()); !s.ok()) return s;
              tasks_.Go(
                  [this, live] { media::ReadRTCP(ctx_, *live->audio->Track(), nullptr, {}); });
            }
            return base::Status::OK();
          },
      .sign = [&cfg](std::string_view data) { return cfg.identity.Sign(data); },
      .on_data_channel =
          [files = files_](std::shared_ptr<peerlink::DataChannel> channel) {
            if (channel->Label() != "files") return;
            files->SetSend([channel](const std::string& json) { (void)channel->Send(json); });
            channel->OnMessage([files](std::string text) { files->OnText(std::move(text)); });
            channel->OnBinary([files](std::string data) {
              files->OnData({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
            });
          },
      .peer_key = req_.peer_key,
  };
  auto link = peerlink::Accept(ctx_, *req_.client, req_.signal.from, req_.signal.from_key,
                               req_.signal.payload, opts);
  if (!link.ok()) return link.status();
  link_ = std::move(*link);
  entry_.route = link_->Route();

  if (!cfg.store->FindMaster(req_.master.id)) {
    entry_.reason = "revoked";
    return base::Status::OK();
  }

  sender_->control = &link_->Control();
  live->send = [sender = sender_](const control::Message& m) {
    std::lock_guard lock(sender->mu);
    if (sender->control != nullptr) (void)sender->control->Send(control::EncodeMessage(m));
  };
  h_.Activate(req_.slot, live->send);
  active_ = true;
  (void)cfg.store->Touch(req_.master.id);

  Watch();
  link_->Control().OnMessage([live](std::string text) {
    auto m = control::DecodeMessage(text);
    if (m.ok()) live->OnControl(*m);
  });

  int w, hgt;
  {
    std::lock_guard lock(live->mu);
    live->send(live->InfoLocked());
    if (live->audio) live->SetAudioLocked(true);
    live->WatchClipboardLocked();
    std::tie(w, hgt) = live->video->Size();
  }
  const desktop::Engine::Dimensions screen = (*engine)->Size();
  log_.Info("session started", {{"master", master},
                                {"name", req_.master.name},
                                {"engine", (*engine)->Name()},
                                {"screen", SizeText(screen.width, screen.height)},
                                {"video", SizeText(w, hgt)},
                                {"route", entry_.route}});
  if (cfg.ui) {
    banner_down_ = cfg.ui->Banner(kTitle, Sprintf("Session en cours : %s", req_.master.name),
                                  [&h = h_] { h.Disconnect(); });
  }
  return Loop();
}

void LiveSession::Watch() {
  link_->OnStateChange([this](peerlink::ConnectionState state) {
    *state_ = state;
    switch (state) {
      case peerlink::ConnectionState::kDisconnected: {
        // A short loss of connectivity is forgiven; still disconnected 15 s later ends it. The
        // check holds what it reads, not the session, which may be gone by then.
        auto check = clock_.AfterFunc(kDisconnectedGrace, [now = state_, cancel = cancel_] {
          if (*now == peerlink::ConnectionState::kDisconnected) cancel();
        });
        std::lock_guard lock(rechecks_mu_);
        rechecks_.push_back(std::move(check));
        break;
      }
      case peerlink::ConnectionState::kFailed:
      case peerlink::ConnectionState::kClosed:
        cancel_();
        break;
      case peerlink::ConnectionState::kConnected:
        break;
    }
  });
  link_->Control().OnClose([cancel = cancel_] { cancel(); });
}

void LiveSession::StartVideoTask() {
  media::Video* video = live_->video.get();
  tasks_.Go([video, ctx = ctx_, result = video_result_] { result->TrySend(video->Run(ctx)); });
}

base::Status LiveSession::Loop() {
  const Config& cfg = h_.config();
  const std::string master = FormatID(req_.master.id);
  StartVideoTask();
  base::Ticker idle(clock_, kIdleCheck);
  base::Ticker adapt(clock_, kAdaptPeriod);
  base::Status err;
  for (;;) {
    std::shared_ptr<desktop::Engine> engine;
    {
      std::lock_guard lock(live_->mu);
      engine = live_->engine;  // the current engine: a monitor switch replaces it
    }
    const int got = base::WaitAny(
        ctx_, {&idle.C(), &adapt.C(), video_result_.get(), &engine->Done(), &live_->wake});
    if (got < 0) break;
    if (got == 0) {
      (void)idle.C().TryRecv();
      const base::Duration limit =
          cfg.idle_limit > base::Duration::zero() ? cfg.idle_limit : cfg.store->IdleTimeout();
      if (limit >= 1ns && clock_.Since(h_.LastInput(req_.slot)) >= limit) {
        h_.EndSession(req_.master.id, "idle");
        log_.Info("session ended: inactivity",
                  {{"master", master}, {"limit", base::FormatDuration(limit)}});
      }
    } else if (got == 1) {
      (void)adapt.C().TryRecv();
      live_->Adapt();
    } else if (got == 2) {
      base::Status result = *video_result_->TryRecv();
      std::string prev;
      base::Duration since_switch;
      {
        std::lock_guard lock(live_->mu);
        prev = std::exchange(live_->prev_monitor, "");
        since_switch = clock_.Since(live_->switched);
      }
      if (!result.ok() && !prev.empty() && since_switch < kSwitchBackWithin) {
        log_.Warn("monitor gives no image, switching back", {{"err", result}, {"monitor", prev}});
        live_->SwitchMonitor(prev);
        {
          std::lock_guard lock(live_->mu);
          live_->prev_monitor.clear();
        }
        StartVideoTask();
        continue;
      }
      err = result;
      break;
    } else if (got == 3) {
      log_.Info("desktop session ended");
      break;
    } else {
      (void)live_->wake.TryRecv();  // wait again, now on the new engine
    }
  }
  log_.Info("session ended", {{"master", master}});
  return err;
}

void LiveSession::End(const base::Status& err) {
  if (banner_down_) banner_down_();
  if (active_) {
    auto [reason, by_name] = h_.EndReason(req_.slot);
    if (!reason.empty()) {
      entry_.reason = reason;
      live_->send({.t = "bye", .name = by_name, .reason = reason});
      std::this_thread::sleep_for(kFarewellPause);  // lets "bye" leave before the connection goes
    }
  }
  cancel_();
  {
    std::lock_guard lock(sender_->mu);
    sender_->control = nullptr;
  }
  if (link_) link_->Close();  // no state change is reported after this
  {
    std::lock_guard lock(rechecks_mu_);
    for (const auto& check : rechecks_) check->Stop();
  }
  if (files_) files_->Close();
  if (live_) {
    std::lock_guard lock(live_->mu);
    live_->SetAudioLocked(false);
    live_->StopClipboardLocked();
    if (live_->in) live_->in->ReleaseAll();
    if (live_->engine) (void)live_->engine->Close();
  }
  entry_.end = base::TruncateToSeconds(clock_.Now());
  if (entry_.reason.empty()) entry_.reason = err.ok() ? "closed" : "error";
  (void)h_.config().journal->Add(entry_);
}

}  // namespace

base::Status RunSession(const base::Context& ctx, Host& h, const SessionRequest& req) {
  LiveSession session(ctx, h, req);
  base::Status err = session.Run();
  session.End(err);
  return err;
}

}  // namespace kr::host
