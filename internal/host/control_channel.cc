// The master's messages on the "control" channel and the "info" the host sends it.
#include "internal/host/live.h"
#include "internal/identity/identity.h"

namespace kr::host {

namespace {

// The match is exact and case-sensitive: "Speed" or an empty mode gives false, and OnControl then
// drops the whole message.
bool KnownMode(const std::string& mode) {
  return mode == "auto" || mode == "speed" || mode == "quality";
}

}  // namespace

control::Message Live::Info() {
  std::lock_guard lock(mu_);
  return InfoLocked();
}

// The caller must hold mu_. A feature is offered when the engine implements its interface, found
// by dynamic_cast, and, for sas, power and clipboard, when the rights allow it too. Audio depends
// on the interface alone, files on the right alone.
control::Message Live::InfoLocked() {
  const auto [w, hgt] = video_->Size();
  desktop::Engine* e = engine_.get();
  control::Message m{
      .t = "info",
      .engine = e->Name(),
      .version = cfg_.version,
      .w = w,
      .h = hgt,
      .name = HostName(cfg_),
      .sas = dynamic_cast<desktop::SAS*>(e) != nullptr && rights_.control,
      .view_only = !rights_.control,
      .power = dynamic_cast<desktop::Power*>(e) != nullptr && rights_.power,
      .mode = mode_,
      .kbps = kbps_,
      .audio = dynamic_cast<desktop::Sound*>(e) != nullptr,
      .clipboard = dynamic_cast<desktop::Clipboard*>(e) != nullptr && rights_.clipboard,
      .files = rights_.files,
  };
  if (auto* screens = dynamic_cast<desktop::Screens*>(e)) {
    for (const desktop::Monitor& mon : screens->Monitors()) {
      m.monitors.push_back(
          {.id = mon.id, .name = mon.name, .w = mon.w, .h = mon.h, .primary = mon.primary});
    }
    m.monitor = screens->Monitor();
  }
  return m;
}

// While send_ is empty the message is dropped.
void Live::SendLocked(const control::Message& m) {
  if (send_) send_(m);
}

void Live::OnControl(const control::Message& m) {
  if (m.t == "kf") {
    video_->RequestKeyframe();
  } else if (m.t == "clip") {
    // Text over the limit is dropped whole, not cut short.
    if (!rights_.clipboard || m.text.size() > kMaxInboundClip) return;
    SetClipboard(m.text);
  } else if (m.t == "audio") {
    std::lock_guard lock(mu_);
    // Asking for sound while there is no audio_ counts as asking for it to be off.
    if (!stopped_) SetAudioLocked(m.d && audio_ != nullptr);
  } else if (m.t == "monitor") {
    {
      // Stored before the signal below, so whoever it wakes finds the new wish in place.
      std::lock_guard lock(mu_);
      wanted_monitor_ = m.c;  // the latest wish wins
    }
    switch_asked_.TrySend(true);
  } else if (m.t == "quality") {
    if (!KnownMode(m.mode)) return;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      // One hold of mu_ covers the change, the restart and the info, so the info is built from the
      // mode just chosen.
      mode_ = m.mode;
      kbps_ = 0;
      RestartVideoLocked();
      SendLocked(InfoLocked());
    }
    cfg_.log.Info("video quality", {{"mode", m.mode}});
  } else if (m.t == "lock" || m.t == "restart") {
    Power(m.t);
  } else if (m.t == "handover_answer") {
    slot_->AnswerHandover(m.d);
  } else {
    // Whatever no branch above names ends here as input, unknown types included, and needs the
    // control right.
    if (!rights_.control) return;
    slot_->NoteInput();  // only input restarts the idle clock
    std::shared_ptr<desktop::Engine> e;
    std::shared_ptr<Input> input;
    {
      // The shared_ptr copies keep the engine and the input alive after mu_ is released, so the
      // calls below run without the lock.
      std::lock_guard lock(mu_);
      if (stopped_) return;
      e = engine_;
      input = in_;
    }
    if (m.t == "sas") {
      if (auto* sas = dynamic_cast<desktop::SAS*>(e.get())) {
        if (base::Status s = sas->SendSAS(); !s.ok()) cfg_.log.Warn("Ctrl+Alt+Del", {{"err", s}});
      }
      return;
    }
    if (base::Status s = input->Handle(m); !s.ok()) cfg_.log.Warn("input", {{"err", s}});
  }
}

void Live::SetClipboard(const std::string& text) {
  std::shared_ptr<desktop::Clipboard> clipboard;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    last_clip_ = text;  // set first, so the change it causes is not echoed back
    clip_from_master_ = true;
    // Null when the engine has no clipboard; otherwise it keeps the engine alive for the call made
    // outside the lock.
    clipboard = std::dynamic_pointer_cast<desktop::Clipboard>(engine_);
  }
  if (!clipboard) return;
  if (base::Status s = clipboard->SetClipboard(text); !s.ok()) {
    cfg_.log.Warn("clipboard", {{"err", s}});
  }
}

// Any action but "lock" restarts the PC, so callers must filter; OnControl passes just "lock" and
// "restart".
void Live::Power(const std::string& action) {
  auto e = Engine();
  auto* power = dynamic_cast<desktop::Power*>(e.get());
  if (power == nullptr || !rights_.power) return;
  base::Status err;
  if (action == "lock") {
    err = power->LockScreen();
  } else {
    // The reason is set first, so it is in place should the session end while the restart runs.
    slot_->SetReason("restart");
    err = power->Restart();
  }
  cfg_.log.Info(
      "power action",
      {{"action", action}, {"master", identity::FormatID(slot_->Master())}, {"err", err}});
}

}  // namespace kr::host
