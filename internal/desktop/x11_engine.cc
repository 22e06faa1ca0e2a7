#include "internal/desktop/x11_engine.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "internal/agentproto/agentproto.h"
#include "internal/base/chan.h"
#include "internal/base/command.h"
#include "internal/base/fd.h"
#include "internal/base/notification.h"
#include "internal/base/pipe.h"
#include "internal/base/task_group.h"
#include "internal/media/launch.h"

namespace kr::desktop {
namespace {

using agentproto::Command;

base::Status Closed() { return base::Status::Closed("desktop: engine closed"); }

double Clamp01(double v) {
  if (!(v > 0)) return 0;  // NaN too
  return v > 1 ? 1 : v;
}

std::string Trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Writes all of data. A reader that is gone gives EPIPE, never a SIGPIPE that would end the
// process: the signal is blocked for this thread and a SIGPIPE it raised is taken back.
base::Status WriteAll(int fd, std::string_view data) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  base::Status st;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (errno != EINTR) {
      st = base::Status::FromErrno("write", "agent-stdin", errno);
      if (errno == EPIPE && !was_pending) {
        const timespec zero{};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      break;
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return st;
}

// The agent process, by a pidfd so that signalling it is safe even once it has been reaped.
class AgentProcess {
 public:
  explicit AgentProcess(base::Fd pidfd) : pidfd_(std::move(pidfd)) {}
  void Kill() const { (void)::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0); }
  // Waits for the exit and reaps the process.
  void Wait() const {
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED) < 0 &&
           errno == EINTR) {
    }
  }

 private:
  const base::Fd pidfd_;
};

struct Spawned {
  std::shared_ptr<AgentProcess> process;
  base::Fd in, out, err;  // our ends of the agent's standard streams
};

// Starts the agent with three pipes as its standard streams; nothing else of ours is inherited.
base::Result<Spawned> SpawnAgent(const AgentCommand& cmd, const std::string& monitor) {
  auto in = base::OpenPipe("agent-stdin");
  if (!in.ok()) return in.status();
  auto out = base::OpenPipe("agent-stdout");
  if (!out.ok()) return out.status();
  auto err = base::OpenPipe("agent-stderr");
  if (!err.ok()) return err.status();

  std::vector<std::string> args = {cmd.program, "agent"};
  if (!monitor.empty()) args.insert(args.end(), {"-monitor", monitor});
  auto spawned = base::Spawn(args, cmd.env, {in->read.get(), out->write.get(), err->write.get()});
  if (!spawned.ok()) return spawned.status().Wrap("agent start");
  const pid_t pid = *spawned;
  // Our child cannot be reaped behind our back, so the pid still names it here. (The system
  // call directly: glibc 2.36 declares its wrappers without C linkage for C++.)
  base::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) {
    const int pe = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return base::Status::FromErrno("pidfd_open", cmd.program, pe).Wrap("agent start");
  }
  return Spawned{.process = std::make_shared<AgentProcess>(std::move(pidfd)),
                 .in = std::move(in->write),
                 .out = std::move(out->read),
                 .err = std::move(err->read)};
}

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// Where the monitor that the agent reported lies on the X screen. The agent numbers RandR's
// monitors in their listed order; the position is trusted when name and size agree, else a
// monitor of that name and size is looked for. Without either, the monitor is taken to start at
// the screen's origin: so it is with the whole screen, which the agent offers after RandR's
// monitors when none of them is primary.
Rect LocateMonitor(const std::string& display, const std::string& id, const Monitor& reported) {
  const Rect fallback{.w = reported.w, .h = reported.h};
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(display.c_str(), &screen_number);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return fallback;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && screens.rem > 0; i++) xcb_screen_next(&screens);
  std::optional<Rect> at_position, by_name;
  free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
  if (screens.rem > 0) {
    auto* reply =
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, screens.data->root, 1), nullptr);
    if (reply != nullptr) {
      int index = 0;
      for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem > 0;
           xcb_randr_monitor_info_next(&it), index++) {
        const xcb_randr_monitor_info_t* m = it.data;
        std::string name;
        if (auto* a = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, m->name), nullptr)) {
          name.assign(xcb_get_atom_name_name(a), xcb_get_atom_name_name_length(a));
          free(a);
        }
        const Rect r{.x = m->x, .y = m->y, .w = m->width, .h = m->height};
        if (r.w != reported.w || r.h != reported.h || name != reported.name) continue;
        if (std::to_string(index) == id) at_position = r;
        if (!by_name) by_name = r;
      }
      free(reply);
    }
  }
  xcb_disconnect(c);
  return at_position.value_or(by_name.value_or(fallback));
}

class X11Engine;

// The video producer: each start asks the agent for a stream at its parameters.
class AgentVideo : public media::Producer {
 public:
  AgentVideo(std::weak_ptr<X11Engine> e, media::Params p) : e_(std::move(e)), p_(p) {}
  bool Keyframe() override;
  base::Result<std::unique_ptr<base::ReadCloser>> Start(const base::Context& ctx) override;

 private:
  const std::weak_ptr<X11Engine> e_;
  const media::Params p_;
};

class X11Engine final : public Engine,
                        public Screens,
                        public Clipboard,
                        public Power,
                        public GstSource,
                        public std::enable_shared_from_this<X11Engine> {
 public:
  X11Engine(X11Settings settings, std::string display, Spawned agent)
      : settings_(std::move(settings)),
        display_(std::move(display)),
        log_(settings_.log),
        agent_log_(settings_.log.With({{"component", "agent"}})),
        process_(std::move(agent.process)),
        stdout_(std::move(agent.out)),
        stderr_(std::move(agent.err)),
        stdin_(std::move(agent.in)) {}
  ~X11Engine() override { (void)Close(); }

  // Starts the tasks that serve the agent and waits for its first "hello".
  base::Status Ready(const base::Context& ctx);

  // Engine
  base::Status Close() override;
  const base::Notification& Done() const override { return done_; }
  base::Status Key(uint32_t code, bool down) override {
    return Send({.t = "key", .d = down, .k = code});
  }
  std::string Name() const override { return "x11"; }
  base::Status PointerButton(int button, bool down) override {
    return Send({.t = "mb", .b = button, .d = down});
  }
  base::Status PointerMove(double x, double y) override {
    return Send({.t = "mm", .x = Clamp01(x), .y = Clamp01(y)});
  }
  base::Status Scroll(int dx, int dy) override { return Send({.t = "wh", .dx = dx, .dy = dy}); }
  Dimensions Size() const override {
    std::lock_guard lock(mu_);
    return {w_, h_};
  }
  std::shared_ptr<media::Producer> Video(const media::Params& params) override {
    return std::make_shared<AgentVideo>(weak_from_this(), params);
  }

  // Screens
  std::string Monitor() const override {
    std::lock_guard lock(mu_);
    return monitor_;
  }
  std::vector<desktop::Monitor> Monitors() const override {
    std::lock_guard lock(mu_);
    return monitors_;
  }

  // Clipboard
  base::Chan<std::string>& ClipboardChanges() override { return clip_; }
  base::Status SetClipboard(const std::string& text) override {
    return Send({.t = "clip", .text = text});
  }

  // Power
  base::Status LockScreen() override { return Send({.t = "lock"}); }
  base::Status Restart() override;

  // GstSource
  std::string VideoSource(int fps) override;

  // The video producer's operations.
  base::Status Send(const Command& c);
  base::Result<std::unique_ptr<base::ReadCloser>> StartVideo(const base::Context& ctx,
                                                             const media::Params& p);

 private:
  void ReadFrames();
  void HandleEvent(std::string_view payload);
  void ReadLog();
  void WaitForExit();
  void WatchVideo(const base::Context& ctx, const std::shared_ptr<base::PipeWriter>& stream,
                  uint32_t number);
  // Ends the current video stream, if any, with err.
  void CloseVideo(const base::Status& err);

  const X11Settings settings_;
  const std::string display_;
  const base::Logger log_;
  const base::Logger agent_log_;
  const std::shared_ptr<AgentProcess> process_;
  base::Fd stdout_, stderr_;  // read by their tasks; Close closes them once both have ended

  std::mutex in_mu_;  // serialises command lines; guards stdin_
  base::Fd stdin_;    // empty once closed

  mutable std::mutex mu_;  // guards what follows
  int w_ = 0, h_ = 0;
  std::string monitor_;
  std::vector<desktop::Monitor> monitors_;
  std::shared_ptr<base::PipeWriter> video_;
  uint32_t videos_ = 0;  // video streams started: the number of the last
  bool hello_ = false;
  bool closed_ = false;

  base::Notification ready_;         // at the first "hello"
  base::Notification done_;          // when the agent has exited
  base::Notification frames_end_;    // when the frame reader stops
  base::Notification log_end_;       // when the log reader stops
  base::Chan<std::string> clip_{4};  // the agent's clipboard changes

  base::TaskGroup tasks_;  // last: its tasks end before the rest goes
};

bool AgentVideo::Keyframe() {
  auto e = e_.lock();
  return e && e->Send({.t = "kf"}).ok();
}

base::Result<std::unique_ptr<base::ReadCloser>> AgentVideo::Start(const base::Context& ctx) {
  auto e = e_.lock();
  if (!e) return Closed();
  return e->StartVideo(ctx, p_);
}

base::Status X11Engine::Ready(const base::Context& ctx) {
  tasks_.Go([this] { ReadFrames(); });
  tasks_.Go([this] { ReadLog(); });
  tasks_.Go([this] { WaitForExit(); });
  base::Timer limit(*settings_.clock, kAgentStartLimit);
  switch (base::WaitAny(ctx, {&ready_, &done_, &limit.C()})) {
    case 0:
      return base::Status::OK();
    case -1:
      (void)Close();
      return ctx.Err();
    case 1:
      (void)Close();
      return base::Status::Error(
          "desktop: the agent stopped before it was ready (see the service log)");
    default:
      (void)Close();
      return base::Status::Error("desktop: the agent did not start in time");
  }
}

base::Status X11Engine::Send(const Command& c) {
  const std::string line = agentproto::CommandLine(c);
  std::lock_guard lock(in_mu_);
  if (!stdin_.valid()) return Closed();
  return WriteAll(stdin_.get(), line);
}

base::Status X11Engine::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Status::OK();
    closed_ = true;
  }
  // Armed first: a quit that cannot even be written (an agent that stopped reading) is cut
  // short by the kill, which fails the write.
  auto kill = settings_.clock->AfterFunc(kAgentQuitLimit, [p = process_] { p->Kill(); });
  (void)Send({.t = "quit"});
  {
    std::lock_guard lock(in_mu_);
    stdin_.Close();
  }
  (void)done_.WaitForNotification(base::Context::Background());
  kill->Stop();
  // The agent's ends are gone with it, so both readers reach the end of their streams.
  (void)frames_end_.WaitForNotification(base::Context::Background());
  (void)log_end_.WaitForNotification(base::Context::Background());
  stdout_.Close();
  stderr_.Close();
  return base::Status::OK();
}

base::Status X11Engine::Restart() {
  auto run = base::RunCommand(base::Context::Background(), settings_.restart);
  if (!run.ok()) return run.status().Wrap("desktop: restart");
  if (run->exit_status != 0) {
    return base::Status::Error("desktop: restart: exit status " + std::to_string(run->exit_status) +
                               ": " + Trim(run->output));
  }
  return base::Status::OK();
}

std::string X11Engine::VideoSource(int fps) {
  desktop::Monitor reported;
  std::string id;
  {
    std::lock_guard lock(mu_);
    id = monitor_;
    reported = {.id = monitor_, .w = w_, .h = h_};
    for (const auto& m : monitors_) {
      if (m.id == monitor_) reported.name = m.name;
    }
  }
  const Rect r = LocateMonitor(display_, id, reported);
  return "ximagesrc display-name=" + media::LaunchQuote(display_) +
         " startx=" + std::to_string(r.x) + " starty=" + std::to_string(r.y) +
         " endx=" + std::to_string(r.x + r.w - 1) + " endy=" + std::to_string(r.y + r.h - 1) +
         " use-damage=false show-pointer=true ! video/x-raw,framerate=" + std::to_string(fps) +
         "/1";
}

base::Result<std::unique_ptr<base::ReadCloser>> X11Engine::StartVideo(const base::Context& ctx,
                                                                      const media::Params& p) {
  auto [reader, writer] = base::MakePipe();
  std::shared_ptr<base::PipeWriter> previous;
  uint32_t number;
  {
    std::lock_guard lock(mu_);
    previous = std::exchange(video_, writer);
    number = ++videos_;
  }
  if (previous) previous->CloseWithError(base::Status::Error("video restarted"));
  auto st = Send({.t = "video",
                  .w = p.width,
                  .h = p.height,
                  .fps = p.fps,
                  .kbps = p.bitrate_kbps,
                  .stream = number});
  if (!st.ok()) {
    CloseVideo(st);
    return st;
  }
  tasks_.Go([this, ctx, writer, number] { WatchVideo(ctx, writer, number); });
  return std::move(reader);
}

// Stops the agent's stream when the producer's context ends, unless a newer start replaced it.
// The "stop" names its stream: should it reach the agent after the next "video", the agent
// knows it for a stop of the stream before.
void X11Engine::WatchVideo(const base::Context& ctx,
                           const std::shared_ptr<base::PipeWriter>& stream, uint32_t number) {
  // Once the agent has exited its stream has ended already.
  if (base::WaitAny(ctx, {&done_}) >= 0) return;
  {
    std::lock_guard lock(mu_);
    if (video_ != stream) return;
    video_.reset();
  }
  (void)Send({.t = "stop", .stream = number});
  stream->CloseWithError(ctx.Err());
}

void X11Engine::CloseVideo(const base::Status& err) {
  std::shared_ptr<base::PipeWriter> video;
  {
    std::lock_guard lock(mu_);
    video = std::move(video_);
    video_.reset();
  }
  if (video) video->CloseWithError(err);
}

void X11Engine::ReadFrames() {
  agentproto::Reader reader(stdout_.get());
  for (;;) {
    auto frame = reader.Next();
    if (!frame.ok()) break;
    if (frame->kind == agentproto::kVideoFrame) {
      std::shared_ptr<base::PipeWriter> video;
      {
        std::lock_guard lock(mu_);
        video = video_;
      }
      if (!video) continue;
      const std::string framed = agentproto::RFC4571(frame->payload);
      // Waits for the media layer to take it; a stream that ended meanwhile drops it.
      (void)video->Write({reinterpret_cast<const uint8_t*>(framed.data()), framed.size()});
    } else if (frame->kind == agentproto::kEventFrame) {
      HandleEvent(frame->payload);
    }
  }
  CloseVideo(base::Status::Error("agent stopped"));
  frames_end_.Notify();
}

void X11Engine::HandleEvent(std::string_view payload) {
  auto event = agentproto::DecodeEvent(payload);
  if (!event.ok()) return;
  if (event->t == "hello") {
    bool first;
    {
      std::lock_guard lock(mu_);
      w_ = event->w;
      h_ = event->h;
      monitor_ = event->monitor;
      monitors_.clear();
      for (const auto& m : event->monitors) {
        monitors_.push_back({.id = m.id, .name = m.name, .w = m.w, .h = m.h, .primary = m.primary});
      }
      first = !std::exchange(hello_, true);
    }
    if (first) ready_.Notify();
  } else if (event->t == "error") {
    log_.Warn("agent video error", {{"msg", event->msg}});
    CloseVideo(base::Status::Error("agent: " + event->msg));
  } else if (event->t == "desktop") {
    log_.Info("input desktop", {{"desktop", event->name}});
  } else if (event->t == "clip") {
    (void)clip_.TrySend(std::move(event->text));  // a fifth unread text is dropped
  }
}

// Re-logs the agent's log, one record per line; a line longer than a read is logged in pieces.
void X11Engine::ReadLog() {
  constexpr size_t kChunk = 4096;
  std::string pending;
  char buf[kChunk];
  const auto emit = [this](std::string_view line) {
    if (std::string text = Trim(line); !text.empty()) agent_log_.Info(text);
  };
  for (;;) {
    const ssize_t n = ::read(stderr_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      emit(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
    if (pending.size() >= kChunk) {
      emit(pending);
      pending.clear();
    }
  }
  emit(pending);
  log_end_.Notify();
}

void X11Engine::WaitForExit() {
  process_->Wait();
  CloseVideo(base::Status::Error("agent exited"));
  done_.Notify();
}

}  // namespace

base::Result<std::shared_ptr<Engine>> OpenX11(const base::Context& ctx, const std::string& monitor,
                                              X11Settings settings) {
  std::string display;
  if (auto it = settings.agent.env.find("DISPLAY"); it != settings.agent.env.end()) {
    display = it->second;
  } else if (const char* d = std::getenv("DISPLAY")) {
    display = d;
  }
  if (display.empty()) return base::Status::Error("desktop: no supported graphical session");
  auto agent = SpawnAgent(settings.agent, monitor);
  if (!agent.ok()) return agent.status();
  auto engine = std::make_shared<X11Engine>(std::move(settings), display, std::move(*agent));
  if (auto st = engine->Ready(ctx); !st.ok()) return st;
  return std::shared_ptr<Engine>(std::move(engine));
}

}  // namespace kr::desktop
