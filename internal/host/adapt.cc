// Media adaptation of a session: video parameters from the screen and the quality mode, the
// bitrate from the loss the master reports, sound on and off, and the clipboards kept in step.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "internal/host/live.h"
#include "internal/media/fit_size.h"

namespace kr::host {

namespace {

using namespace std::chrono_literals;

constexpr int kDefaultMaxWidth = 1920, kDefaultMaxHeight = 1080;
constexpr int kDefaultFPS = 30;
constexpr int kDefaultKbps = 6000;
constexpr int kSpeedKbps = 2500, kQualityKbps = 12000;
constexpr int kMinKbps = 1000, kMaxKbps = 10000;
// Both waits count from the last video restart. A raise waits longer than a cut, so after a drop
// the rate climbs back slowly.
constexpr base::Duration kDecreaseAfter = 8s, kIncreaseAfter = 20s;

std::string Percent(double fraction) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f%%", fraction * 100);
  return buf;
}

}  // namespace

// Limits of zero or less fall back to the defaults. With those, "speed" fits the screen into 1280
// by 720 and "quality" into 2560 by 1440, both ignoring kbps; in other modes a positive kbps
// passes through.
media::Params ChooseParams(const Config& cfg, const std::string& mode, int kbps, int w, int h) {
  const int fps = cfg.fps > 0 ? cfg.fps : kDefaultFPS;
  int max_w = cfg.max_width > 0 ? cfg.max_width : kDefaultMaxWidth;
  int max_h = cfg.max_height > 0 ? cfg.max_height : kDefaultMaxHeight;
  if (mode == "speed") {
    kbps = kSpeedKbps;
    max_w = std::min(max_w, 1280);
    max_h = std::min(max_h, 720);
  } else if (mode == "quality") {
    kbps = kQualityKbps;
    // The larger value wins here, so a configured limit above 2560 or 1440 stays in force.
    max_w = std::max(max_w, 2560);
    max_h = std::max(max_h, 1440);
  } else if (kbps <= 0) {
    kbps = cfg.bitrate_kbps > 0 ? cfg.bitrate_kbps : kDefaultKbps;
  }
  const auto [fw, fh] = media::FitSize(w, h, max_w, max_h);
  return {.width = fw, .height = fh, .fps = fps, .bitrate_kbps = kbps};
}

// Needs mu_ held. The chosen bitrate goes back into kbps_, so the next step of Adapt starts from
// the rate in use, and changed_ starts its waits anew.
void Live::RestartVideoLocked() {
  const desktop::Engine::Dimensions size = engine_->Size();
  const media::Params p = ChooseParams(cfg_, mode_, kbps_, size.width, size.height);
  kbps_ = p.bitrate_kbps;
  video_->SetProducer(engine_->Video(p), p.width, p.height);
  changed_ = cfg_.clock->Now();
}

void Live::ReportLoss(const media::ReceptionReport& report) {
  std::lock_guard lock(mu_);
  loss_.Report(report);
}

void Live::Adapt() {
  std::lock_guard lock(mu_);
  // Measured at every tick, so that each measure covers one tick.
  const std::optional<double> measured = loss_.Measure();
  if (mode_ != "auto" || stopped_ || !measured) return;
  const base::Duration age = cfg_.clock->Since(changed_);
  const double l = *measured;
  const int k = kbps_;
  int next = k;
  if (l > 0.05 && age > kDecreaseAfter) {
    // Integer steps: 6000 falls to 4200, 2940, 2058, 1440, 1008 and then stops at 1000.
    next = std::max(k * 7 / 10, kMinKbps);
  } else if (l < 0.01 && age > kIncreaseAfter) {
    // 6000 rises to 7500, 9375 and then 10000, where the limit cuts 11718.
    next = std::min(k * 5 / 4, kMaxKbps);
  }
  // Loss between 1% and 5%, a wait not yet over or a rate at its limit ends here, without a video
  // restart.
  if (next == k) return;
  cfg_.log.Info("video bitrate", {{"kbps", next}, {"loss", Percent(l)}});
  kbps_ = next;
  RestartVideoLocked();
  SendLocked(InfoLocked());
}

void Live::SetAudioLocked(bool on) {
  audio_on_ = on;
  if (audio_cancel_) {
    audio_cancel_();
    audio_cancel_ = nullptr;
  }
  if (!on || !audio_) return;
  // Sound lives apart from the session's context: only the next call stops it.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  tasks_.Go([a = audio_.get(), ctx] { (void)a->Run(ctx); });
  audio_cancel_ = cancel;
}

void Live::StopClipboardLocked() {
  if (clip_cancel_) {
    clip_cancel_();
    clip_cancel_ = nullptr;
  }
}

// Stops the old watcher first, so a repeated call replaces it; without the clipboard right, or
// with an engine that has no clipboard, none is started.
void Live::WatchClipboardLocked() {
  StopClipboardLocked();
  auto clipboard = std::dynamic_pointer_cast<desktop::Clipboard>(engine_);
  if (!clipboard || !rights_.clipboard) return;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  tasks_.Go([this, clipboard, ctx] {
    base::Chan<std::string>& changes = clipboard->ClipboardChanges();
    for (;;) {
      auto text = changes.Recv(ctx);
      if (!text.ok()) return;
      // Taken only after a text has arrived, so waiting for the clipboard does not hold up other
      // users of mu_.
      std::lock_guard lock(mu_);
      if (ctx.Done()) return;  // replaced meanwhile: the new watcher speaks now
      const bool same = *text == last_clip_;
      last_clip_ = *text;
      if (same) continue;
      clip_from_master_ = false;
      SendLocked({.t = "clip", .text = *text});
    }
  });
  clip_cancel_ = cancel;
}

}  // namespace kr::host
