/*
 * Assembles a session's feeders and input tracker around an engine, swaps that engine when another
 * monitor is wanted, and takes it all down once. Open makes the feeders, Begin supplies the send
 * function and starts sound and the clipboard watcher, and Stop sets stopped_, which Begin and
 * SwitchMonitor check under mu_ before they change anything. Opening an engine, releasing input
 * and closing an engine happen outside mu_, on pointers copied or exchanged under it.
 */
#include "internal/host/live.h"

namespace kr::host {

Live::Live(const Config& cfg, const Rights& rights, std::shared_ptr<SessionSlot> slot)
    : cfg_(cfg), rights_(rights), slot_(std::move(slot)) {}

base::Result<std::unique_ptr<Live>> Live::Open(const Config& cfg, const Rights& rights,
                                               std::shared_ptr<SessionSlot> slot,
                                               std::shared_ptr<desktop::Engine> engine) {
  std::unique_ptr<Live> live(new Live(cfg, rights, std::move(slot)));
  const base::Logger log = cfg.log;
  // Declared after live, so on the early return it unlocks before ~Live runs Stop, which takes the
  // same mutex.
  std::lock_guard lock(live->mu_);
  live->engine_ = engine;
  live->in_ = std::make_shared<Input>(engine);
  const desktop::Engine::Dimensions size = engine->Size();
  const media::Params p = ChooseParams(cfg, live->mode_, 0, size.width, size.height);
  live->kbps_ = p.bitrate_kbps;
  auto video = media::NewVideo(engine->Video(p), p.width, p.height, [log](const std::string& msg) {
    log.Warn("video", {{"msg", msg}});
  });
  if (!video.ok()) {
    // The session closes its own engine; the one given to a failed Open stays open.
    live->stopped_ = true;
    return video.status();
  }
  live->video_ = std::move(*video);
  live->changed_ = cfg.clock->Now();
  if (auto* sound = dynamic_cast<desktop::Sound*>(engine.get())) {
    live->audio_ = media::NewAudio(sound->Audio(), [log](const std::string& msg) {
      log.Warn("audio", {{"msg", msg}});
    });
  }
  return live;
}

Live::~Live() { Stop(); }

void Live::Begin(SendFunc send) {
  std::lock_guard lock(mu_);
  // A Live stopped before it began must not get a send function or start a watcher on a closed
  // engine.
  if (stopped_) return;
  send_ = std::move(send);
  SendLocked(InfoLocked());
  if (audio_) SetAudioLocked(true);
  WatchClipboardLocked();
}

std::shared_ptr<desktop::Engine> Live::Engine() {
  std::lock_guard lock(mu_);
  return engine_;
}

void Live::SwitchAsked(const base::Context& ctx) {
  std::string id;
  {
    std::lock_guard lock(mu_);
    id = std::exchange(wanted_monitor_, "");
  }
  (void)switch_asked_.TryRecv();
  if (!id.empty()) SwitchMonitor(ctx, id);
}

void Live::SwitchMonitor(const base::Context& ctx, const std::string& id) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    auto* screens = dynamic_cast<desktop::Screens*>(engine_.get());
    if (screens == nullptr || id == screens->Monitor()) return;
    bool known = false;
    for (const desktop::Monitor& mon : screens->Monitors()) known = known || mon.id == id;
    if (!known) return;
  }
  // A slow engine start must not hold the lock: open outside it.
  auto opened = cfg_.open_desktop ? cfg_.open_desktop(ctx, cfg_.engine, id)
                                  : base::Result<std::shared_ptr<desktop::Engine>>(
                                        base::Status::Error("desktop: no engine available"));
  if (!opened.ok()) {
    cfg_.log.Warn("monitor switch", {{"monitor", id}, {"err", opened.status()}});
    return;
  }
  std::shared_ptr<desktop::Engine> old, fresh = *opened;
  std::shared_ptr<Input> old_input;
  std::string handed_clip;
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      old = fresh;  // the session ended meanwhile: the new engine goes at once
    } else {
      // Engine and tracker change together under the lock, so later messages go to the new engine
      // with nothing recorded as held. The old tracker still knows what is pressed on the old
      // engine.
      old = std::exchange(engine_, fresh);
      old_input = std::exchange(in_, std::make_shared<Input>(fresh));
      prev_monitor_ = dynamic_cast<desktop::Screens&>(*old).Monitor();
      switched_ = cfg_.clock->Now();
      RestartVideoLocked();
      if (audio_) {
        if (auto* sound = dynamic_cast<desktop::Sound*>(fresh.get())) {
          audio_->SetProducer(sound->Audio());
          // Applies the present on or off state again for the new producer; a switch does not turn
          // sound on by itself.
          SetAudioLocked(audio_on_);
        }
      }
      WatchClipboardLocked();
      // The master's text lived in the old engine (an X11 agent owns what it set): hand it on.
      if (clip_from_master_) handed_clip = last_clip_;
      SendLocked(InfoLocked());
    }
  }
  // Held keys and buttons are released while the old engine is still open. When the session ended
  // meanwhile, old_input is null and old is the fresh engine, so only the Close below takes
  // effect.
  if (old_input) old_input->ReleaseAll();
  if (!handed_clip.empty()) {
    if (auto* clipboard = dynamic_cast<desktop::Clipboard*>(fresh.get())) {
      if (base::Status s = clipboard->SetClipboard(handed_clip); !s.ok()) {
        cfg_.log.Warn("clipboard", {{"err", s}});
      }
    }
  }
  (void)old->Close();
  if (old_input) cfg_.log.Info("monitor switched", {{"monitor", id}});
}

std::string Live::TakeSwitchBack(base::Duration within) {
  std::lock_guard lock(mu_);
  // Cleared even when the time has run out: with a limit of 10 s, a call 12 s after the switch
  // returns "" and so does the next one.
  std::string prev = std::exchange(prev_monitor_, "");
  if (cfg_.clock->Since(switched_) >= within) return "";
  return prev;
}

void Live::Stop() {
  std::shared_ptr<desktop::Engine> engine;
  std::shared_ptr<Input> input;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    // Set under the lock, so of two concurrent calls just one goes on to release the input and
    // close the engine.
    stopped_ = true;
    send_ = nullptr;
    SetAudioLocked(false);
    StopClipboardLocked();
    engine = engine_;
    input = in_;
  }
  // Must come before the close, as the releases are sent through this engine.
  input->ReleaseAll();
  (void)engine->Close();
}

}  // namespace kr::host
