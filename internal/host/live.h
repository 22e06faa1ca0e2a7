// Live: one running session of a master, shared by the session loop, the control channel's
// message handler, the RTCP readers, the audio task and the clipboard watcher.
//
// The session (session.cc) builds it and runs the loop; media adaptation (adapt.cc) chooses the
// video parameters and bitrate, runs sound and keeps the clipboards in step; the control channel
// (control_channel.cc) acts on the master's messages.
//
// Thread-safety: `mu` guards the fields below it. Methods named ...Locked expect the caller to
// hold it; the others take it themselves. Nothing here holds `mu` and the host's mutex at once.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "internal/base/chan.h"
#include "internal/base/task_group.h"
#include "internal/control/message.h"
#include "internal/desktop/engine.h"
#include "internal/host/host.h"
#include "internal/host/input.h"
#include "internal/host/store.h"
#include "internal/media/feeder.h"

namespace kr::host {

// The largest clipboard text a master may set on the PC.
inline constexpr size_t kMaxInboundClip = 262144;

struct Live {
  Live(Host& host, const Rights& rights, std::shared_ptr<Slot> slot)
      : h(host), rights(rights), slot(std::move(slot)) {}

  Host& h;
  const Rights rights;  // fixed for the session
  const std::shared_ptr<Slot> slot;
  SendFunc send;             // set once before the first message; never changed after
  base::Chan<bool> wake{1};  // a monitor switch wakes the session loop

  // Video parameters for a screen of w × h in the current mode; chooses kbps when needed.
  media::Params ParamsLocked(int w, int h);
  // Asks the current engine for a producer with fresh parameters and hands it to the feeder.
  void RestartVideoLocked();
  void ReportLoss(double fraction);
  // Every 5 s: in "auto" mode, lowers or raises the bitrate from the smoothed loss.
  void Adapt();
  void SetAudioLocked(bool on);
  void WatchClipboardLocked();
  void StopClipboardLocked();

  control::Message InfoLocked();
  void OnControl(const control::Message& m);
  void SwitchMonitor(const std::string& id);
  void Power(const std::string& action);

  std::mutex mu;
  std::shared_ptr<desktop::Engine> engine;
  std::shared_ptr<Input> in;
  std::unique_ptr<media::Video> video;
  std::string mode = "auto";
  int kbps = 0;
  base::Time changed;
  double loss = 0;
  bool audio_on = false;
  base::CancelFunc audio_cancel;
  std::unique_ptr<media::Audio> audio;
  base::CancelFunc clip_cancel;
  std::string last_clip;
  std::string prev_monitor;
  base::Time switched;

  // Audio tasks and clipboard watchers; stopped through their cancel functions and joined when
  // the Live goes, before the engine and feeders they use.
  base::TaskGroup tasks;
};

}  // namespace kr::host
