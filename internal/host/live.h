// Live: the running part of one session — the current desktop engine with its input tracker,
// the video and sound feeders, the quality mode and bitrate, the clipboards kept in step — and
// what the master's control messages do to it.
//
// The session (session.cc) opens it on an engine, hands its tracks to the peer connection,
// begins it once the master is connected and stops it at the end. Its parts: media adaptation
// (adapt.cc: video parameters, bitrate from loss, sound, clipboard watcher), the control
// channel (control_channel.cc: the master's messages and "info") and monitor switches (here).
//
// Thread-safety: every public method may be called from any task. One mutex guards the state;
// under it only non-blocking calls are made (feeder requests, queueing a message through the
// send function), never a wait for the agent or the network. A monitor switch opens the new
// engine outside the lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/task_group.h"
#include "internal/control/message.h"
#include "internal/desktop/engine.h"
#include "internal/host/config.h"
#include "internal/host/input.h"
#include "internal/host/session_slot.h"
#include "internal/host/store.h"
#include "internal/media/feeder.h"
#include "internal/media/loss_meter.h"

namespace kr::host {

// The largest clipboard text a master may set on the PC.
inline constexpr size_t kMaxInboundClip = 262144;

// Video parameters for a screen of w × h in quality mode `mode`; `kbps` is the bitrate chosen so
// far (0: none yet). The returned bitrate is the one to keep.
media::Params ChooseParams(const Config& cfg, const std::string& mode, int kbps, int w, int h);

class Live {
 public:
  // Makes the feeders on engine; fails when the video feeder cannot be made. cfg must outlive it.
  [[nodiscard]] static base::Result<std::unique_ptr<Live>> Open(
      const Config& cfg, const Rights& rights, std::shared_ptr<SessionSlot> slot,
      std::shared_ptr<desktop::Engine> engine);
  // Stops as Stop does.
  ~Live();
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;

  // The feeders, for the peer connection's tracks and the video task; they live as long as this.
  media::Video& Video() { return *video_; }
  media::Audio* Audio() { return audio_.get(); }

  // The master is connected: messages go out through send. Sends "info", switches sound on when
  // there is some and starts the clipboard watcher.
  void Begin(SendFunc send);
  // One control message from the master, in the order they came.
  void OnControl(const control::Message& m);
  // A reception report of the master about the video.
  void ReportLoss(const media::ReceptionReport& report);
  // Every 5 s: in "auto" mode, lowers or raises the bitrate from the loss the master reported
  // since the previous call; without a report meanwhile nothing changes.
  void Adapt();
  control::Message Info();

  // The current engine: the session waits for its end. A monitor switch replaces it.
  std::shared_ptr<desktop::Engine> Engine();
  // Ready when the master asked for another monitor; SwitchAsked then does the switch.
  const base::Waitable& SwitchRequested() const { return switch_asked_; }
  void SwitchAsked(const base::Context& ctx);
  // Shows monitor id on a new engine; nothing when the engine has no screens, id is shown
  // already or unknown, or the new engine cannot be opened before ctx ends (the old one stays).
  void SwitchMonitor(const base::Context& ctx, const std::string& id);
  // The monitor shown before a switch less than `within` ago, to go back to when the new one
  // gives no picture; empty when none. Forgets it.
  std::string TakeSwitchBack(base::Duration within);

  // The end of the session: sound off, clipboard watcher stopped, input released, engine closed.
  // Idempotent.
  void Stop();

 private:
  Live(const Config& cfg, const Rights& rights, std::shared_ptr<SessionSlot> slot);

  void RestartVideoLocked();
  void SetAudioLocked(bool on);
  void WatchClipboardLocked();
  void StopClipboardLocked();
  control::Message InfoLocked();
  void SendLocked(const control::Message& m);
  void SetClipboard(const std::string& text);
  void Power(const std::string& action);

  const Config& cfg_;
  const Rights rights_;  // fixed for the session
  const std::shared_ptr<SessionSlot> slot_;

  std::mutex mu_;  // guards every member below
  SendFunc send_;  // empty until Begin
  std::shared_ptr<desktop::Engine> engine_;
  std::shared_ptr<Input> in_;
  std::unique_ptr<media::Video> video_;  // set by Open, never replaced
  std::unique_ptr<media::Audio> audio_;  // likewise; null without sound
  std::string mode_ = "auto";
  int kbps_ = 0;
  base::Time changed_;  // last time the video parameters were applied
  media::LossMeter loss_;
  bool audio_on_ = false;
  base::CancelFunc audio_cancel_;
  base::CancelFunc clip_cancel_;
  std::string last_clip_;          // last text exchanged either way
  bool clip_from_master_ = false;  // last_clip_ was set by the master, so an agent holds it
  std::string wanted_monitor_;     // asked for by the master, not yet shown
  std::string prev_monitor_;
  base::Time switched_;
  bool stopped_ = false;
  base::Chan<bool> switch_asked_{1};

  // Audio tasks and clipboard watchers; stopped through their cancel functions and joined when
  // the Live goes, before the engine and feeders they use.
  base::TaskGroup tasks_;
};

}  // namespace kr::host
