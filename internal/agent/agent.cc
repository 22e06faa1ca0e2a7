#include "internal/agent/agent.h"

#include "internal/agent/command_pump.h"
#include "internal/agent/encoder.h"
#include "internal/agent/h264.h"
#include "internal/agent/locker.h"
#include "internal/agent/packetizer.h"

namespace kr::agent {
namespace {

using agentproto::Command;
using agentproto::Event;
using base::Status;
using namespace std::chrono_literals;

constexpr base::Duration kStartPeriod = 33'333'333ns;  // 30 ticks a second until "video"
constexpr base::Duration kResendAfter = 1s;            // an unchanged picture goes again after this

// The main loop's state; only the main loop touches it.
class Agent {
 public:
  explicit Agent(const Options& o)
      : o_(o), log_(o.log), out_(o.out_fd), clock_(*o.clock), locker_(o.lock_commands, o.log) {}

  int Run() {
    base::Chan<Command> commands(256);
    CommandPump pump(o_.in_fd, commands);

    auto desktop = o_.open_desktop();
    if (!desktop.ok()) {
      log_.Error("input desktop", {{"err", desktop.status()}});
      return 1;
    }
    desktop_ = std::move(*desktop);
    if (Status st = NewGrabber(); !st.ok()) {
      log_.Error("capture", {{"err", st}});
      return 1;
    }
    Send(Event{.t = "hello",
               .w = grab_->width(),
               .h = grab_->height(),
               .monitors = monitors_,
               .monitor = cur_.id});
    // The clipboard is watched before "desktop" goes out: changes after it are heard.
    std::unique_ptr<Clipboard> clipboard;
    if (o_.start_clipboard) {
      auto c = o_.start_clipboard();
      if (c.ok()) {
        clipboard = std::move(*c);
      } else {
        log_.Warn("clipboard", {{"err", c.status()}});
      }
    }
    Send(Event{.t = "desktop", .name = desktop_.name});

    base::Chan<std::string> no_changes(1);  // waited on while there is no clipboard

    ticker_ = std::make_unique<base::Ticker>(clock_, kStartPeriod);
    for (;;) {
      base::Chan<std::string>& changes = clipboard ? clipboard->Changes() : no_changes;
      // Ticks first: a picture is never starved by a stream of input.
      const int ready =
          base::WaitAny(base::Context::Background(), {&ticker_->C(), &changes, &commands});
      if (ready == 0) {
        if (ticker_->C().TryRecv()) Tick();
      } else if (ready == 1) {
        if (auto text = changes.TryRecv()) {
          Send(Event{.t = "clip", .text = std::move(*text)});
        } else if (changes.IsClosed()) {
          log_.Warn("clipboard", {{"err", "clipboard task ended"}});
          clipboard.reset();
        }
      } else if (auto c = commands.TryRecv()) {
        if (c->t == "quit") break;
        Handle(*c, clipboard.get());
      }
    }
    StopVideo();
    ticker_->Stop();
    return 0;
  }

 private:
  void Send(const Event& e) {
    // A host that stopped reading is noticed by its closing our input.
    (void)out_.WriteEvent(e);
  }

  void Handle(const Command& c, Clipboard* clipboard) {
    if (c.t == "stop") {
      // A "stop" for a stream that a newer "video" replaced comes too late to mean this one.
      if (c.stream == 0 || c.stream == stream_) StopVideo();
    } else if (c.t == "clip") {
      if (clipboard != nullptr && c.text.size() <= agentproto::kMaxClipboardText) {
        (void)clipboard->Set(base::Context::Background(), c.text);
      }
    } else if (c.t == "lock") {
      Lock();
    } else if (c.t == "video") {
      stream_ = c.stream;
      if (Status st = StartVideo(c); !st.ok()) {
        log_.Error("video", {{"err", st}});
        Send(Event{.t = "error", .msg = st.text()});
        return;
      }
      ticker_ = std::make_unique<base::Ticker>(clock_, base::Duration(1s) / fps_);
    } else if (c.t == "kf") {
      force_key_ = true;
    } else {
      Follow();
      desktop_.input->Apply(cur_, c);
    }
  }

  void Lock() {
    if (!desktop_.lock) {
      locker_.Lock();
    } else if (Status st = desktop_.lock(); !st.ok()) {
      log_.Warn("lock", {{"err", st}});
    }
  }

  // Moves to the surface that receives input when it changed: the host hears its name, the
  // capture starts anew there and with a key picture.
  void Follow() {
    if (!desktop_.follow) return;
    auto name = desktop_.follow();
    if (!name) return;
    desktop_.name = std::move(*name);
    log_.Info("input desktop changed", {{"desktop", desktop_.name}});
    Send(Event{.t = "desktop", .name = desktop_.name});
    if (Status st = NewGrabber(); !st.ok()) log_.Error("capture", {{"err", st}});
    force_key_ = true;
  }

  void Tick() {
    Follow();
    if (!enc_) return;
    if (Status st = Frame(); !st.ok()) {
      log_.Error("frame", {{"err", st}});
      Send(Event{.t = "error", .msg = st.text()});
      StopVideo();
    }
  }

  // Picks the monitor anew and makes a grabber for it.
  Status NewGrabber() {
    grab_.reset();
    auto choice =
        PickMonitor(desktop_.screen->ListMonitors(), o_.want, desktop_.screen->ScreenSize());
    monitors_ = std::move(choice.monitors);
    cur_ = std::move(choice.chosen);
    auto g = desktop_.screen->NewGrabber(cur_);
    if (!g.ok()) return g.status();
    grab_ = std::move(*g);
    last_.clear();
    return Status::OK();
  }

  Status StartVideo(const Command& c) {
    StopVideo();
    if (c.w <= 0 || c.h <= 0 || c.w % 2 != 0 || c.h % 2 != 0) {
      return Status::Error("bad video size " + std::to_string(c.w) + "x" + std::to_string(c.h));
    }
    const int fps = c.fps < 2 ? 1 : c.fps;
    const int kbps = c.kbps <= 500 ? 500 : c.kbps;
    auto enc = Encoder::Create(c.w, c.h, fps, kbps);
    if (!enc.ok()) return enc.status();
    auto pkt = Packetizer::Create();
    if (!pkt.ok()) return pkt.status();
    enc_ = std::move(*enc);
    pkt_ = std::move(*pkt);
    ps_ = ParamSets();
    fps_ = fps;
    start_ = o_.steady_now();
    last_.clear();
    force_key_ = true;
    return Status::OK();
  }

  void StopVideo() { enc_.reset(); }

  Status Frame() {
    if (!grab_) {
      if (Status st = NewGrabber(); !st.ok()) return st;
    }
    if (!grab_->Grab().ok()) {
      grab_.reset();  // the next tick makes a new one
      return Status::OK();
    }
    const base::Duration now = o_.steady_now();
    const int w = grab_->width(), h = grab_->height();
    const uint8_t* pixels = grab_->Pixels();
    const size_t size = static_cast<size_t>(w) * h * 4;
    const bool same = last_.size() == size &&
                      (!grab_->Changed() || std::equal(last_.begin(), last_.end(), pixels));
    if (same && !force_key_ && now - last_sent_ < kResendAfter) {
      return Status::OK();  // an unchanged screen goes again only once a second
    }
    if (!same) last_.assign(pixels, pixels + size);
    if (force_key_) {
      if (Status st = enc_->ForceKeyframe(); !st.ok()) {
        log_.Warn("keyframe request refused", {{"err", st}});
      }
      force_key_ = false;
    }
    auto au = same ? enc_->EncodeAgain() : enc_->Encode(pixels, w, h, w * 4);
    if (!au.ok()) return au.status();
    last_sent_ = now;
    if (au->empty()) return Status::OK();
    const int64_t elapsed_ns = (now - start_).count();
    const auto rtp_time = static_cast<uint32_t>(elapsed_ns * 9 / 100'000);  // 90 kHz
    for (const auto& p : pkt_->Packetize(ps_.Fix(*au), rtp_time)) {
      const std::string_view payload(reinterpret_cast<const char*>(p.data()), p.size());
      if (Status st = out_.Frame(agentproto::kVideoFrame, payload); !st.ok()) return st;
    }
    return Status::OK();
  }

  const Options& o_;
  const base::Logger& log_;
  agentproto::Writer out_;
  base::Clock& clock_;
  Locker locker_;
  Desktop desktop_;
  Monitor cur_;
  std::vector<Monitor> monitors_;
  std::unique_ptr<Grabber> grab_;
  std::unique_ptr<Encoder> enc_;
  std::unique_ptr<Packetizer> pkt_;
  ParamSets ps_;
  std::unique_ptr<base::Ticker> ticker_;
  base::Duration start_{}, last_sent_{};  // steady time
  int fps_ = 1;
  uint32_t stream_ = 0;  // the host's number of the last video asked for
  std::vector<uint8_t> last_;
  bool force_key_ = false;
};

}  // namespace

int Run(const Options& options) { return Agent(options).Run(); }

std::string MonitorArg(const std::vector<std::string>& args) {
  std::string want;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-monitor") want = args[i + 1];
  }
  return want;
}

}  // namespace kr::agent
