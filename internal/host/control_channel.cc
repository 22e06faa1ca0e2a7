// The master's messages on the "control" channel and the "info" the host sends it.
#include "internal/host/live.h"
#include "internal/identity/identity.h"

namespace kr::host {

namespace {

bool KnownMode(const std::string& mode) {
  return mode == "auto" || mode == "speed" || mode == "quality";
}

}  // namespace

control::Message Live::InfoLocked() {
  const auto [w, hgt] = video->Size();
  control::Message m{
      .t = "info",
      .engine = engine->Name(),
      .version = h.config().version,
      .w = w,
      .h = hgt,
      .name = h.Name(),
      .sas = dynamic_cast<desktop::SAS*>(engine.get()) != nullptr && rights.control,
      .view_only = !rights.control,
      .power = dynamic_cast<desktop::Power*>(engine.get()) != nullptr && rights.power,
      .mode = mode,
      .kbps = kbps,
      .audio = dynamic_cast<desktop::Sound*>(engine.get()) != nullptr,
      .clipboard = dynamic_cast<desktop::Clipboard*>(engine.get()) != nullptr && rights.clipboard,
      .files = rights.files,
  };
  if (auto* screens = dynamic_cast<desktop::Screens*>(engine.get())) {
    for (const desktop::Monitor& mon : screens->Monitors()) {
      m.monitors.push_back(
          {.id = mon.id, .name = mon.name, .w = mon.w, .h = mon.h, .primary = mon.primary});
    }
    m.monitor = screens->Monitor();
  }
  return m;
}

void Live::OnControl(const control::Message& m) {
  const base::Logger& log = h.log();
  if (m.t == "kf") {
    std::lock_guard lock(mu);
    video->RequestKeyframe();
  } else if (m.t == "clip") {
    if (!rights.clipboard || m.text.size() > kMaxInboundClip) return;
    std::shared_ptr<desktop::Clipboard> clipboard;
    {
      std::lock_guard lock(mu);
      last_clip = m.text;  // set first, so the change it causes is not echoed back
      clipboard = std::dynamic_pointer_cast<desktop::Clipboard>(engine);
    }
    if (clipboard) {
      if (base::Status s = clipboard->SetClipboard(m.text); !s.ok()) {
        log.Warn("clipboard", {{"err", s}});
      }
    }
  } else if (m.t == "audio") {
    std::lock_guard lock(mu);
    SetAudioLocked(m.d && audio != nullptr);
  } else if (m.t == "monitor") {
    SwitchMonitor(m.c);
  } else if (m.t == "quality") {
    if (!KnownMode(m.mode)) return;
    {
      std::lock_guard lock(mu);
      mode = m.mode;
      kbps = 0;
      RestartVideoLocked();
      send(InfoLocked());
    }
    log.Info("video quality", {{"mode", m.mode}});
  } else if (m.t == "lock" || m.t == "restart") {
    Power(m.t);
  } else if (m.t == "handover_answer") {
    h.AnswerHandover(slot, m.d);
  } else {
    if (!rights.control) return;
    h.NoteInput(slot);  // only input restarts the idle clock
    std::shared_ptr<desktop::Engine> e;
    std::shared_ptr<Input> input;
    {
      std::lock_guard lock(mu);
      e = engine;
      input = in;
    }
    if (m.t == "sas") {
      if (auto* sas = dynamic_cast<desktop::SAS*>(e.get())) {
        if (base::Status s = sas->SendSAS(); !s.ok()) log.Warn("Ctrl+Alt+Del", {{"err", s}});
      }
      return;
    }
    if (base::Status s = input->Handle(m); !s.ok()) log.Warn("input", {{"err", s}});
  }
}

void Live::SwitchMonitor(const std::string& id) {
  {
    std::lock_guard lock(mu);
    auto* screens = dynamic_cast<desktop::Screens*>(engine.get());
    if (screens == nullptr || id == screens->Monitor()) return;
    bool known = false;
    for (const desktop::Monitor& mon : screens->Monitors()) known = known || mon.id == id;
    if (!known) return;
  }
  // A slow engine start must not hold up the session: open outside the lock.
  const Config& cfg = h.config();
  auto opened = cfg.open_desktop ? cfg.open_desktop(cfg.engine, id)
                                 : base::Result<std::shared_ptr<desktop::Engine>>(
                                       base::Status::Error("desktop: no engine available"));
  if (!opened.ok()) {
    h.log().Warn("monitor switch", {{"monitor", id}, {"err", opened.status()}});
    return;
  }
  std::shared_ptr<desktop::Engine> old;
  {
    std::lock_guard lock(mu);
    old = engine;
    prev_monitor = dynamic_cast<desktop::Screens&>(*old).Monitor();
    switched = h.clock().Now();
    in->ReleaseAll();
    in = std::make_shared<Input>(*opened);
    engine = *opened;
    RestartVideoLocked();
    if (audio) {
      if (auto* sound = dynamic_cast<desktop::Sound*>(engine.get())) {
        audio->SetProducer(sound->Audio());
        SetAudioLocked(audio_on);
      }
    }
    WatchClipboardLocked();
    send(InfoLocked());
  }
  wake.TrySend(true);
  (void)old->Close();
  h.log().Info("monitor switched", {{"monitor", id}});
}

void Live::Power(const std::string& action) {
  std::shared_ptr<desktop::Engine> e;
  {
    std::lock_guard lock(mu);
    e = engine;
  }
  auto* power = dynamic_cast<desktop::Power*>(e.get());
  if (power == nullptr || !rights.power) return;
  base::Status err;
  if (action == "lock") {
    err = power->LockScreen();
  } else {
    h.SetReason(slot, "restart");
    err = power->Restart();
  }
  h.log().Info("power action",
               {{"action", action}, {"master", identity::FormatID(slot->master)}, {"err", err}});
}

}  // namespace kr::host
