// The agent's video path on a 1920x1080 virtual screen whose picture changes every frame:
// capture → BGRA to NV12 → H.264 → RTP packets at 30 pictures a second, against the GStreamer
// pipeline that does the same job (ximagesrc ! videoconvert ! x264enc ! rtph264pay) at the same
// size, rate and bitrate; then the real agent process on a still screen. Prints figures only.
//
// Each pipeline runs in a child process of its own so that its CPU time and peak memory are its
// own: `pipeline_bench` starts Xvfb and the animation, then runs itself with -run ours|baseline.
#include <gst/gst.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/encoder.h"
#include "internal/agent/h264.h"
#include "internal/agent/packetizer.h"
#include "internal/agent/platform.h"
#include "internal/agent/x11/x11.h"
#include "internal/base/command.h"
#include "internal/base/context.h"
#include "internal/base/flags.h"
#include "tests/support/xvfb.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 1920, kHeight = 1080;

struct Options {
  int frames = 300;
  int fps = 30;
  int kbps = 4000;
  int still_seconds = 10;
  std::string run;  // child mode: "ours" or "baseline"
  std::string display;
};

// What one run measured; a child prints it as one line for its parent.
struct Figures {
  double median_ms = 0, p95_ms = 0;    // capture started → last packet out
  double median_after_capture_ms = 0;  // picture in hand → last packet out
  double cpu_ms_per_frame = 0;
  long peak_rss_kb = 0;
  int frames = 0;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long StatusKB(const std::string& path, const std::string& field) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

// Keeps the screen changing: coloured bars that move by a few pixels every frame and a box that
// crosses the screen, drawn on the root window by a client of its own.
class Animation {
 public:
  explicit Animation(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, screen_->root, 0, nullptr);
    thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  }
  ~Animation() {
    thread_.request_stop();
    thread_.join();
    xcb_disconnect(c_);
  }
  void Pause(bool paused) { paused_ = paused; }

 private:
  void Fill(uint32_t colour, int16_t x, int16_t y, uint16_t w, uint16_t h) {
    xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &colour);
    const xcb_rectangle_t r{x, y, w, h};
    xcb_poly_fill_rectangle(c_, screen_->root, gc_, 1, &r);
  }
  void Loop(std::stop_token stop) {
    const auto start = Clock::now();
    for (int frame = 0; !stop.stop_requested(); ++frame) {
      if (!paused_) {
        const int shift = (frame * 12) % 120;
        for (int i = -1; i < kWidth / 120 + 1; ++i) {
          const uint32_t colour =
              0x203040u + static_cast<uint32_t>((i + frame / 10) % 8) * 0x1c1208u;
          Fill(colour, static_cast<int16_t>(i * 120 + shift), 0, 120, kHeight);
        }
        Fill(0xf0e020, static_cast<int16_t>((frame * 16) % kWidth), 400, 200, 200);
        xcb_flush(c_);
      }
      std::this_thread::sleep_until(start + std::chrono::microseconds(16667) * (frame + 1));
    }
  }

  xcb_connection_t* c_;
  xcb_screen_t* screen_;
  xcb_gcontext_t gc_;
  std::atomic<bool> paused_ = false;
  std::jthread thread_;
};

Figures Finish(const std::vector<double>& total, const std::vector<double>& after,
               double cpu_start) {
  Figures f;
  f.frames = static_cast<int>(total.size());
  f.median_ms = Percentile(total, 0.5);
  f.p95_ms = Percentile(total, 0.95);
  f.median_after_capture_ms = Percentile(after, 0.5);
  f.cpu_ms_per_frame = (CpuSeconds() - cpu_start) * 1000 / std::max(1, f.frames);
  f.peak_rss_kb = StatusKB("/proc/self/status", "VmHWM");
  return f;
}

// Our path: as the agent produces a frame, paced at the frame rate.
kr::base::Result<Figures> RunOurs(const Options& o) {
  using namespace kr::agent;
  auto desktop = x11::OpenDesktop(o.display);
  if (!desktop.ok()) return desktop.status();
  const auto [sw, sh] = desktop->screen->ScreenSize();
  const Monitor m = PickMonitor(desktop->screen->ListMonitors(), "", {sw, sh}).chosen;
  auto grabber = desktop->screen->NewGrabber(m);
  if (!grabber.ok()) return grabber.status();
  auto encoder = Encoder::Create(kWidth, kHeight, o.fps, o.kbps);
  if (!encoder.ok()) return encoder.status();
  auto packetizer = Packetizer::Create();
  if (!packetizer.ok()) return packetizer.status();
  ParamSets ps;
  std::vector<double> total, after;
  size_t packets = 0;
  const double cpu_start = CpuSeconds();
  const auto period = std::chrono::nanoseconds(1'000'000'000 / o.fps);
  const auto start = Clock::now();
  for (int i = 0; i < o.frames; ++i) {
    std::this_thread::sleep_until(start + period * i);
    const auto t0 = Clock::now();
    if (auto s = (*grabber)->Grab(); !s.ok()) return s;
    const auto t1 = Clock::now();
    auto au = (*encoder)->Encode((*grabber)->Pixels(), (*grabber)->width(), (*grabber)->height(),
                                 (*grabber)->width() * 4);
    if (!au.ok()) return au.status();
    const auto elapsed = std::chrono::duration<double>(t0 - start).count();
    packets += (*packetizer)->Packetize(ps.Fix(*au), static_cast<uint32_t>(elapsed * 90000)).size();
    const auto t2 = Clock::now();
    total.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
    after.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  if (packets == 0) return kr::base::Status::Error("no packets");
  return Finish(total, after, cpu_start);
}

struct BaselineState {
  std::mutex mu;
  // When each picture left ximagesrc, oldest first; x264enc shifts the timestamps, but with
  // zero-latency tuning its pictures come out one by one in order.
  std::deque<Clock::time_point> captured;
  std::vector<double> total;
  int wanted = 0;
  GMainLoop* loop = nullptr;
};

// A packet left the payloader: the one with the marker bit ends its picture.
void OnPacket(GstBuffer* b, BaselineState& st) {
  GstMapInfo map;
  if (!gst_buffer_map(b, &map, GST_MAP_READ)) return;
  const bool marker = map.size > 1 && (map.data[1] & 0x80) != 0;
  gst_buffer_unmap(b, &map);
  if (!marker) return;
  std::lock_guard lock(st.mu);
  if (st.captured.empty() || static_cast<int>(st.total.size()) >= st.wanted) return;
  st.total.push_back(
      std::chrono::duration<double, std::milli>(Clock::now() - st.captured.front()).count());
  st.captured.pop_front();
  if (static_cast<int>(st.total.size()) == st.wanted) g_main_loop_quit(st.loop);
}

// The GStreamer pipeline: the time from a picture leaving ximagesrc to the packet with the
// marker bit leaving rtph264pay (the capture itself is not counted, which favours it).
kr::base::Result<Figures> RunBaseline(const Options& o) {
  gst_init(nullptr, nullptr);
  std::ostringstream text;
  text << "ximagesrc name=src display-name=" << o.display
       << " use-damage=false show-pointer=true ! video/x-raw,framerate=" << o.fps
       << "/1 ! videoconvert ! x264enc tune=zerolatency speed-preset=ultrafast bitrate=" << o.kbps
       << " key-int-max=" << o.fps * 10 << " ! rtph264pay name=pay mtu=1200 ! fakesink sync=false";
  GError* err = nullptr;
  GstElement* pipeline = gst_parse_launch(text.str().c_str(), &err);
  if (pipeline == nullptr || err != nullptr) {  // a missing element is a "recoverable" error
    std::string why = err != nullptr ? err->message : "no pipeline";
    g_clear_error(&err);
    if (pipeline != nullptr) gst_object_unref(pipeline);
    return kr::base::Status::Error(why);
  }
  BaselineState state;
  state.wanted = o.frames;
  state.loop = g_main_loop_new(nullptr, FALSE);

  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstPad* src_pad = gst_element_get_static_pad(src, "src");
  gst_pad_add_probe(
      src_pad, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer data) -> GstPadProbeReturn {
        auto& st = *static_cast<BaselineState*>(data);
        std::lock_guard lock(st.mu);
        st.captured.push_back(Clock::now());
        return GST_PAD_PROBE_OK;
      },
      &state, nullptr);
  GstElement* pay = gst_bin_get_by_name(GST_BIN(pipeline), "pay");
  GstPad* pay_pad = gst_element_get_static_pad(pay, "src");
  gst_pad_add_probe(
      pay_pad,
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        auto& st = *static_cast<BaselineState*>(data);
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
          GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
          for (guint i = 0; i < gst_buffer_list_length(list); ++i) {
            OnPacket(gst_buffer_list_get(list, i), st);
          }
        } else {
          OnPacket(GST_PAD_PROBE_INFO_BUFFER(info), st);
        }
        return GST_PAD_PROBE_OK;
      },
      &state, nullptr);
  gst_object_unref(src_pad);
  gst_object_unref(pay_pad);
  gst_object_unref(src);
  gst_object_unref(pay);

  const double cpu_start = CpuSeconds();
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  g_main_loop_run(state.loop);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  g_main_loop_unref(state.loop);
  std::lock_guard lock(state.mu);
  return Finish(state.total, {}, cpu_start);
}

std::string Line(const Figures& f) {
  std::ostringstream out;
  out << "figures " << f.median_ms << " " << f.p95_ms << " " << f.median_after_capture_ms << " "
      << f.cpu_ms_per_frame << " " << f.peak_rss_kb << " " << f.frames;
  return out.str();
}

kr::base::Result<Figures> RunChild(const Options& o, const std::string& what) {
  auto r = kr::base::RunCommand(
      kr::base::Context::Background(),
      {"/proc/self/exe", "-run", what, "-display", o.display, "-frames", std::to_string(o.frames),
       "-fps", std::to_string(o.fps), "-kbps", std::to_string(o.kbps)});
  if (!r.ok()) return r.status();
  const size_t at = r->output.rfind("figures ");
  if (r->exit_status != 0 || at == std::string::npos) {
    return kr::base::Status::Error(what + " run failed: " + r->output);
  }
  std::istringstream in(r->output.substr(at + 8));
  Figures f;
  in >> f.median_ms >> f.p95_ms >> f.median_after_capture_ms >> f.cpu_ms_per_frame >>
      f.peak_rss_kb >> f.frames;
  return f;
}

long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return utime + stime;
}

// CPU use of the real agent process streaming a still screen, in percent of one core.
kr::base::Result<double> StillScreenCpu(const Options& o) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return kr::base::Status::Error("pipe failed");
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    closefrom(3);
    setenv("DISPLAY", o.display.c_str(), 1);
    execl(KR_HOST_BINARY, KR_HOST_BINARY, "agent", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  // Drain the agent's frames so it never waits on us.
  std::jthread drain([fd = out[0]] {
    char buf[65536];
    while (read(fd, buf, sizeof buf) > 0) {
    }
  });
  const std::string video =
      "{\"t\":\"video\",\"w\":" + std::to_string(kWidth) + ",\"h\":" + std::to_string(kHeight) +
      ",\"fps\":" + std::to_string(o.fps) + ",\"kbps\":" + std::to_string(o.kbps) + "}\n";
  if (write(in[1], video.data(), video.size()) != static_cast<ssize_t>(video.size())) {
    return kr::base::Status::Error("the agent did not take the video command");
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // start-up and the first key frames
  const long ticks0 = CpuTicks(pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(o.still_seconds));
  const long ticks1 = CpuTicks(pid);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  close(in[1]);  // the end of its input makes the agent leave
  int status = 0;
  waitpid(pid, &status, 0);
  close(out[0]);
  return 100.0 * static_cast<double>(ticks1 - ticks0) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
         seconds;
}

void Print(const char* name, const Figures& f) {
  std::printf(
      "%-9s median %6.2f ms  p95 %6.2f ms  (after capture %6.2f ms)  cpu %6.2f ms/frame  "
      "peak rss %6.1f MB  (%d frames)\n",
      name, f.median_ms, f.p95_ms, f.median_after_capture_ms, f.cpu_ms_per_frame,
      static_cast<double>(f.peak_rss_kb) / 1024, f.frames);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  kr::base::FlagSet flags("pipeline_bench");
  flags.Int("frames", &o.frames, 300, "frames per pipeline");
  flags.Int("fps", &o.fps, 30, "frames per second");
  flags.Int("kbps", &o.kbps, 4000, "bitrate in kbit/s");
  flags.Int("still", &o.still_seconds, 10, "seconds of still screen for the agent's idle figure");
  flags.String("run", &o.run, "", "internal: run one pipeline (ours, baseline) and print figures");
  flags.String("display", &o.display, "", "internal: the display to capture");
  std::string usage;
  switch (flags.Parse(std::vector<std::string>(argv + 1, argv + argc), &usage)) {
    case kr::base::FlagSet::Result::kOk:
      break;
    case kr::base::FlagSet::Result::kHelp:
      std::fputs(usage.c_str(), stderr);
      return 0;
    case kr::base::FlagSet::Result::kError:
      std::fputs(usage.c_str(), stderr);
      return 2;
  }
  if (!o.run.empty()) {
    auto f = o.run == "ours" ? RunOurs(o) : RunBaseline(o);
    if (!f.ok()) {
      std::fprintf(stderr, "%s\n", f.status().text().c_str());
      return 1;
    }
    std::printf("%s\n", Line(*f).c_str());
    return 0;
  }

  auto x = kr::testing::Xvfb::Start(kWidth, kHeight);
  if (!x.ok()) {
    std::fprintf(stderr, "%s\n", x.status().text().c_str());
    return 1;
  }
  o.display = (*x)->Display();
  Animation animation(o.display);
  std::printf("%dx%d at %d fps, %d kbit/s, %d frames each, on Xvfb %s\n", kWidth, kHeight, o.fps,
              o.kbps, o.frames, o.display.c_str());
  auto ours = RunChild(o, "ours");
  auto baseline = RunChild(o, "baseline");
  if (!ours.ok() || !baseline.ok()) {
    std::fprintf(stderr, "%s\n", (!ours.ok() ? ours : baseline).status().text().c_str());
    return 1;
  }
  Print("ours", *ours);
  Print("baseline", *baseline);
  animation.Pause(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last drawing lands
  auto still = StillScreenCpu(o);
  std::printf("ratio ours/baseline: latency %.2f, cpu per frame %.2f, peak rss %.2f\n",
              ours->median_ms / baseline->median_ms,
              ours->cpu_ms_per_frame / baseline->cpu_ms_per_frame,
              static_cast<double>(ours->peak_rss_kb) / static_cast<double>(baseline->peak_rss_kb));
  if (!still.ok()) {
    std::fprintf(stderr, "still screen: %s\n", still.status().text().c_str());
    return 1;
  }
  std::printf("agent process on a still screen: %.2f %% of one core over %d s\n", *still,
              o.still_seconds);
  return 0;
}
