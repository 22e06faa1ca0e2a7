#include "internal/host/session.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/serial_queue.h"
#include "internal/host/admission.h"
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
constexpr base::Duration kSendDrain = 2s;  // the last control messages, "bye" included
// Queued work of a session: control messages and sends are small; file messages carry up to
// 64 KiB of data each, so their queue holds a few MiB when the disk falls behind.
constexpr size_t kControlQueue = 256;
constexpr size_t kSendQueue = 256;
constexpr size_t kFilesQueue = 64;

std::string Sprintf(const char* format, const std::string& arg) {
  const int n = std::snprintf(nullptr, 0, format, arg.c_str());
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), format, arg.c_str());
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string SizeText(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

// Sends control messages on "control" one at a time, in the order they were queued, on a task of
// its own, so that nobody holds a lock while a message leaves. The host may keep the send
// function after the session ended (a takeover question timing out): it then does nothing.
class ControlSender {
 public:
  // limit: the largest message the master takes.
  ControlSender(peerlink::DataChannel& control, size_t limit, base::Logger log)
      : control_(&control), limit_(limit), log_(std::move(log)) {}

  // Queues m; never waits. A full queue means the channel is stuck: the message is dropped. So
  // is a message larger than the master takes (a clipboard text can be, and JSON escaping makes
  // it up to six times longer), with a warning.
  void Send(const control::Message& m) {
    std::string text = control::EncodeMessage(m);
    if (text.size() > limit_) {
      log_.Warn("control message too large for the master",
                {{"type", m.t}, {"size", text.size()}, {"limit", limit_}});
      return;
    }
    (void)queue_.TryPost([this, text = std::move(text)] {
      std::lock_guard lock(mu_);  // only against Detach
      if (control_ != nullptr) (void)control_->Send(text);
    });
  }
  // Sends what is queued (at most d), then nothing more: the channel is about to go.
  void Finish(base::Duration d) {
    (void)queue_.Drain(d);
    std::lock_guard lock(mu_);
    control_ = nullptr;
  }

 private:
  std::mutex mu_;
  peerlink::DataChannel* control_;
  const size_t limit_;
  const base::Logger log_;
  base::SerialQueue queue_{kSendQueue};
};

// One session from set-up to its end; Run does the set-up and the loop, End the clean-up in the
// order the master and the journal expect.
class LiveSession {
 public:
  LiveSession(const base::Context& ctx, const Config& cfg, const SessionRequest& req)
      : LiveSession(base::WithCancel(ctx), cfg, req) {}

  base::Status Run();
  void End(const base::Status& err);

 private:
  LiveSession(std::pair<base::Context, base::CancelFunc> scope, const Config& cfg,
              const SessionRequest& req)
      : cfg_(cfg),
        req_(req),
        log_(cfg.log),
        clock_(*cfg.clock),
        ctx_(std::move(scope.first)),
        cancel_(std::move(scope.second)) {
    entry_.master = req.master.id;
    entry_.name = req.master.name;
    entry_.start = base::TruncateToSeconds(clock_.Now());
  }

  // Asks the person at the PC; false when the session must not go on (the entry has its reason).
  bool Consent();
  // The set-up was stopped by the owner or the host: the master is told why. False when the
  // session goes on.
  bool StoppedDuringSetUp();
  void Reject(const std::string& reason);
  peerlink::Options LinkOptions();
  // Ends the session when ICE or the connection fails, closes, or stays disconnected.
  void Watch();
  base::Status Loop();
  void StartVideoTask();

  const Config& cfg_;
  const SessionRequest& req_;
  const base::Logger log_;
  base::Clock& clock_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  JournalEntry entry_;

  std::unique_ptr<Live> live_;
  std::shared_ptr<FileReceiver> files_;
  std::unique_ptr<peerlink::Session> link_;
  std::shared_ptr<ControlSender> sender_;
  bool active_ = false;
  std::function<void()> banner_down_;

  std::shared_ptr<base::Chan<base::Status>> video_result_ =
      std::make_shared<base::Chan<base::Status>>(1);
  std::shared_ptr<std::atomic<peerlink::ConnectionState>> state_ =
      std::make_shared<std::atomic<peerlink::ConnectionState>>(
          peerlink::ConnectionState::kConnected);
  // Second looks at a disconnected connection, stopped at the end.
  std::mutex rechecks_mu_;
  std::vector<std::unique_ptr<base::TimerHandle>> rechecks_;
  base::TaskGroup tasks_;  // the video task and the RTCP readers
  // The master's control messages and file messages, each acted on in order by a task of its
  // own: a file being checked never holds up the pointer.
  std::shared_ptr<base::SerialQueue> control_jobs_ =
      std::make_shared<base::SerialQueue>(kControlQueue);
  std::shared_ptr<base::SerialQueue> file_jobs_ = std::make_shared<base::SerialQueue>(kFilesQueue);
};

void LiveSession::Reject(const std::string& reason) {
  // Sent even when the session was cancelled.
  auto [rctx, cancel] = NetworkDeadline(base::WithoutCancel(ctx_));
  peerlink::Reject(rctx, *req_.client, req_.signal, reason);
  cancel();
}

bool LiveSession::StoppedDuringSetUp() {
  if (!ctx_.Done()) return false;
  const EndReason why = req_.slot->Reason();
  if (why.reason.empty()) return false;
  entry_.reason = why.reason;
  Reject(why.reason);
  return true;
}

bool LiveSession::Consent() {
  auto offer = peerlink::DecodePayload(req_.signal.payload);
  {
    auto [nctx, cancel] = NetworkDeadline(ctx_);
    (void)req_.client->Send(
        nctx, req_.signal.from,
        EncodeNotice({.kind = "confirming", .session = offer.ok() ? offer->session : ""}));
    cancel();
  }
  base::Result<bool> yes = base::Status::Error(kNoLocalInterface);
  if (cfg_.ui) {
    auto [actx, cancel] = base::WithTimeout(ctx_, clock_, kConsentLimit);
    yes = cfg_.ui->Ask(actx, kTitle,
                       Sprintf("« %s » demande à prendre le contrôle de ce PC.", req_.master.name));
    cancel();
  }
  if (StoppedDuringSetUp()) return false;
  if (!yes.ok() || !*yes) {
    entry_.reason = yes.ok() ? "not_confirmed" : "no_confirm";
    log_.Info("session not confirmed at this PC",
              {{"master", FormatID(req_.master.id)}, {"err", yes.status()}});
    Reject(entry_.reason);
    return false;
  }
  return true;
}

peerlink::Options LiveSession::LinkOptions() {
  Live* live = live_.get();
  return peerlink::Options{
      .force_relay = cfg_.force_relay,
      .include_loopback = cfg_.include_loopback,
      .timeout = cfg_.setup_timeout,
      .prepare =
          [this, live](peerlink::PeerConnection& pc) {
            if (base::Status s = peerlink::AddTrack(pc, live->Video().Track()); !s.ok()) return s;
            tasks_.Go([this, live] {
              media::ReadRTCP(ctx_, *live->Video().Track(), &live->Video(),
                              [live](const media::ReceptionReport& r) { live->ReportLoss(r); });
            });
            if (media::Audio* audio = live->Audio()) {
              if (base::Status s = peerlink::AddTrack(pc, audio->Track()); !s.ok()) return s;
              tasks_.Go([this, audio] { media::ReadRTCP(ctx_, *audio->Track(), nullptr, {}); });
            }
            return base::Status::OK();
          },
      .sign = [this](std::string_view data) { return cfg_.identity.Sign(data); },
      .on_data_channel =
          [files = files_, jobs = file_jobs_,
           ctx = ctx_](std::shared_ptr<peerlink::DataChannel> channel) {
            if (channel->Label() != "files") return;
            files->SetSend([channel](const std::string& json) { (void)channel->Send(json); });
            // The stack's thread only queues; it waits for room when the disk falls behind.
            channel->OnMessage([files, jobs, ctx](std::string text) {
              (void)jobs->Post(ctx, [files, text = std::move(text)]() mutable {
                files->OnText(std::move(text));
              });
            });
            channel->OnBinary([files, jobs, ctx](std::string data) {
              (void)jobs->Post(ctx, [files, data = std::move(data)] {
                files->OnData({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
              });
            });
          },
      .peer_key = req_.peer_key,
  };
}

base::Status LiveSession::Run() {
  const Rights rights = req_.master.EffectiveRights();
  const std::string master = FormatID(req_.master.id);
  if (req_.resumed) log_.Info("session resumed after a restart", {{"master", master}});

  if (!rights.unattended && !req_.resumed && !Consent()) return base::Status::OK();
  if (StoppedDuringSetUp()) return base::Status::OK();

  auto engine = cfg_.open_desktop ? cfg_.open_desktop(ctx_, cfg_.engine, "")
                                  : base::Result<std::shared_ptr<desktop::Engine>>(
                                        base::Status::Error("desktop: no engine available"));
  if (!engine.ok()) {
    if (StoppedDuringSetUp()) return base::Status::OK();
    Reject("no_desktop");
    return engine.status();
  }
  auto live = Live::Open(cfg_, rights, req_.slot, *engine);
  if (!live.ok()) {
    (void)(*engine)->Close();
    return live.status();
  }
  live_ = std::move(*live);
  files_ = std::make_shared<FileReceiver>(cfg_.files_dir, rights.files);
  // The encoder starts while ICE and DTLS run: the track drops its packets until the connection
  // carries them, and the key frame asked for once it does is the master's first picture.
  StartVideoTask();

  auto link = peerlink::Accept(ctx_, *req_.client, req_.signal.from, req_.signal.from_key,
                               req_.signal.payload, LinkOptions());
  if (!link.ok()) {
    if (StoppedDuringSetUp()) return base::Status::OK();
    return link.status();
  }
  link_ = std::move(*link);
  entry_.route = link_->Route();

  if (!cfg_.store->FindMaster(req_.master.id)) {
    entry_.reason = "revoked";
    return base::Status::OK();
  }
  if (StoppedDuringSetUp()) return base::Status::OK();

  sender_ = std::make_shared<ControlSender>(link_->Control(), link_->MaxMessageSize(), log_);
  SendFunc send = [sender = sender_](const control::Message& m) { sender->Send(m); };
  req_.slot->Activate(send);
  active_ = true;
  (void)cfg_.store->Touch(req_.master.id);

  Watch();
  link_->Control().OnMessage(
      [live = live_.get(), jobs = control_jobs_, ctx = ctx_](std::string text) {
        auto m = control::DecodeMessage(text);
        if (!m.ok()) return;
        (void)jobs->Post(ctx, [live, m = std::move(*m)] { live->OnControl(m); });
      });
  live_->Begin(send);
  live_->Video().RequestKeyframe();

  const auto [w, hgt] = live_->Video().Size();
  const desktop::Engine::Dimensions screen = (*engine)->Size();
  log_.Info("session started", {{"master", master},
                                {"name", req_.master.name},
                                {"engine", (*engine)->Name()},
                                {"screen", SizeText(screen.width, screen.height)},
                                {"video", SizeText(w, hgt)},
                                {"route", entry_.route}});
  if (cfg_.ui) {
    banner_down_ = cfg_.ui->Banner(kTitle, Sprintf("Session en cours : %s", req_.master.name),
                                   [slot = req_.slot, log = log_] {
                                     if (slot->End("local")) log.Info("session ended at this PC");
                                   });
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
  media::Video* video = &live_->Video();
  tasks_.Go([video, ctx = ctx_, result = video_result_] { result->TrySend(video->Run(ctx)); });
}

base::Status LiveSession::Loop() {
  const std::string master = FormatID(req_.master.id);
  base::Ticker idle(clock_, kIdleCheck);
  base::Ticker adapt(clock_, kAdaptPeriod);
  base::Status err;
  for (;;) {
    // The loop itself replaces the engine at a monitor switch, so it always waits on the
    // current one's end.
    const std::shared_ptr<desktop::Engine> engine = live_->Engine();
    const int got = base::WaitAny(ctx_, {&idle.C(), &adapt.C(), video_result_.get(),
                                         &engine->Done(), &live_->SwitchRequested()});
    if (got < 0) break;
    if (got == 0) {
      (void)idle.C().TryRecv();
      const base::Duration limit =
          cfg_.idle_limit > base::Duration::zero() ? cfg_.idle_limit : cfg_.store->IdleTimeout();
      if (limit >= 1ns && clock_.Since(req_.slot->LastInput()) >= limit && req_.slot->End("idle")) {
        log_.Info("session ended: inactivity",
                  {{"master", master}, {"limit", base::FormatDuration(limit)}});
      }
    } else if (got == 1) {
      (void)adapt.C().TryRecv();
      live_->Adapt();
    } else if (got == 2) {
      base::Status result = *video_result_->TryRecv();
      const std::string prev = live_->TakeSwitchBack(kSwitchBackWithin);
      if (!result.ok() && !prev.empty()) {
        log_.Warn("monitor gives no image, switching back", {{"err", result}, {"monitor", prev}});
        live_->SwitchMonitor(ctx_, prev);
        (void)live_->TakeSwitchBack(kSwitchBackWithin);  // no way back from the way back
        StartVideoTask();
        continue;
      }
      err = result;
      break;
    } else if (got == 3) {
      log_.Info("desktop session ended");
      break;
    } else {
      live_->SwitchAsked(ctx_);
    }
  }
  log_.Info("session ended", {{"master", master}});
  return err;
}

void LiveSession::End(const base::Status& err) {
  if (banner_down_) banner_down_();
  cancel_();
  // The master's last messages are acted on before "bye" leaves, and nothing after it.
  (void)control_jobs_->Drain(kSendDrain);
  if (active_) {
    const EndReason why = req_.slot->Reason();
    if (!why.reason.empty()) {
      entry_.reason = why.reason;
      sender_->Send({.t = "bye", .name = why.by_name, .reason = why.reason});
    }
    sender_->Finish(kSendDrain);
    // Lets "bye" leave before the connection goes.
    if (!why.reason.empty()) std::this_thread::sleep_for(kFarewellPause);
  }
  if (link_) link_->Close();  // no callback runs after this
  {
    std::lock_guard lock(rechecks_mu_);
    for (const auto& check : rechecks_) check->Stop();
  }
  // Cuts short the digest of a large file, whose partial file stays for a resume; the file work
  // still queued then finds the receiver closed.
  if (files_) files_->Close();
  (void)file_jobs_->Drain(kSendDrain);
  if (live_) live_->Stop();
  entry_.end = base::TruncateToSeconds(clock_.Now());
  if (entry_.reason.empty()) entry_.reason = err.ok() ? "closed" : "error";
  (void)cfg_.journal->Add(entry_);
}

}  // namespace

base::Status RunSession(const base::Context& ctx, const Config& cfg, const SessionRequest& req) {
  LiveSession session(ctx, cfg, req);
  base::Status err = session.Run();
  session.End(err);
  return err;
}

}  // namespace kr::host
