/*
 * Makes numbered synthetic pictures in real time and streams them as framed RTP, while input,
 * clipboard and power calls only go into a record. StartVideo gives each stream a pipe and two
 * tasks: RunVideo paints, encodes, packetises and writes, and WatchVideo closes the pipe when the
 * stream's context ends. Stopping, restarting, cancelling and write errors all meet in
 * VideoStream::End, where the first error given is the one the reader sees. The mutex mu_ guards
 * the record, the current stream and the list of watches; streams are ended after it is released.
 * Once stopped_ is set, recording calls and new streams are refused.
 */
#include "internal/desktop/test_engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>

#include "internal/agent/encoder.h"
#include "internal/agent/h264.h"
#include "internal/agent/packetizer.h"
#include "internal/base/big_endian.h"
#include "internal/base/clock.h"

namespace kr::desktop {
namespace {

// Painter and PictureNumber share these two sizes, so the drawn row and the read row stay in step.
// 16 blocks of 16 pixels need a picture 256 pixels wide, and the number shown starts again at 0
// after 65535.
constexpr int kNumberBits = 16;
constexpr int kBlock = 16;  // side of one block of the picture number
constexpr int kBarWidth = 24;
constexpr int kBarStep = 8;  // pixels the bar moves per picture

const std::vector<desktop::Monitor> kMonitors = {
    {.id = "0", .name = "Test-0", .w = 1280, .h = 720, .primary = true},
    {.id = "1", .name = "Test-1", .w = 800, .h = 600, .primary = false},
};

double Clamp01(double v) {
  if (!(v > 0)) return 0;  // NaN too
  return v > 1 ? 1 : v;
}

base::Status Stopped() { return base::Status::Closed("desktop: engine closed"); }

// Draws the synthetic pictures: a fixed grey gradient, a moving orange bar, the number on top.
class Painter {
 public:
  // The background is drawn once and copied for each picture. Its grey runs from 60 in the top row
  // to just under 140: with h = 240 the last row gets 60 + 80 * 239 / 240 = 139.
  Painter(int w, int h) : w_(w), h_(h), background_(static_cast<size_t>(w) * h * 4) {
    for (int y = 0; y < h; y++) {
      const auto grey = static_cast<uint8_t>(60 + 80 * y / h);
      for (int x = 0; x < w; x++) {
        uint8_t* p = &background_[(static_cast<size_t>(y) * w + x) * 4];
        p[0] = p[1] = p[2] = grey;
        p[3] = 255;
      }
    }
    picture_ = background_;
  }

  // The result refers to picture_, so it holds only until the next Paint. The bar starts at n * 8
  // modulo the width and is cut at the right edge: at width 320, picture 39 has it at 312, 8
  // pixels wide, and picture 40 starts at 0 again.
  const std::vector<uint8_t>& Paint(uint32_t n) {
    std::memcpy(picture_.data(), background_.data(), picture_.size());
    const int bar = static_cast<int>(n * kBarStep % static_cast<uint32_t>(w_));
    for (int y = 0; y < h_; y++) {
      for (int x = bar; x < std::min(bar + kBarWidth, w_); x++) Fill(x, y, 0, 140, 255);
    }
    // The highest bit is drawn leftmost. Number 5 (binary 101) gives white blocks 13 and 15 and
    // leaves the others black.
    for (int bit = 0; bit < kNumberBits; bit++) {
      const uint8_t v = (n >> (kNumberBits - 1 - bit)) & 1 ? 255 : 0;
      for (int y = 0; y < std::min(kBlock, h_); y++) {
        for (int x = bit * kBlock; x < std::min((bit + 1) * kBlock, w_); x++) Fill(x, y, v, v, v);
      }
    }
    return picture_;
  }

 private:
  // Does no bounds check: Paint's loops cut x and y to the picture first. Alpha stays 255 from the
  // background.
  void Fill(int x, int y, uint8_t b, uint8_t g, uint8_t r) {
    uint8_t* p = &picture_[(static_cast<size_t>(y) * w_ + x) * 4];
    p[0] = b, p[1] = g, p[2] = r;
  }

  const int w_, h_;
  std::vector<uint8_t> background_, picture_;
};

}  // namespace

struct TestEngine::VideoStream {
  VideoStream(std::shared_ptr<base::PipeWriter> w, base::CancelFunc c)
      : writer(std::move(w)), cancel(std::move(c)) {}
  // Ends the stream; the reader sees err unless the stream already ended. It stops running
  // before the reader can tell, so a Keyframe after the end reliably fails.
  void End(const base::Status& err) {
    running = false;
    writer->CloseWithError(err);
    // Comes after the pipe is closed: cancelling wakes WatchVideo, which calls End with the
    // context's error, and that must not reach the reader before err does.
    cancel();
  }
  const std::shared_ptr<base::PipeWriter> writer;
  const base::CancelFunc cancel;
  // Atomic because End changes it without the engine's mutex, from whichever task ends the stream.
  std::atomic<bool> running{true};
  std::atomic<bool> force_key{false};
};

namespace {

struct VideoJob {
  std::shared_ptr<TestEngine::VideoStream> stream;
  base::Context ctx;
  std::unique_ptr<agent::Encoder> encoder;
  std::unique_ptr<agent::Packetizer> packetizer;
  int fps = 1;
};

// Writes each packet as one RFC 4571 frame.
base::Status WriteFrames(base::PipeWriter& w, const std::vector<std::vector<uint8_t>>& packets) {
  std::vector<uint8_t> frame;
  for (const auto& p : packets) {
    frame.clear();
    // The frame starts with the packet's length in two bytes, so 1200 goes out as 04 B0. A packet
    // must not exceed 65535 bytes.
    base::AppendU16(frame, static_cast<uint16_t>(p.size()));
    frame.insert(frame.end(), p.begin(), p.end());
    if (auto st = w.Write(frame); !st.ok()) return st;
  }
  return base::Status::OK();
}

// Paints, encodes and sends a picture now and one at each tick until the stream ends; returns
// why it ended. Ticks that come while a picture is still being written are dropped, as a live
// source does.
base::Status Produce(VideoJob& job) {
  auto& enc = *job.encoder;
  Painter painter(enc.width(), enc.height());
  agent::ParamSets param_sets;
  // StartVideo passes an fps of at least 1, so the division is defined; 30 gives a tick every
  // 33,333,333 ns.
  base::Ticker ticker(base::RealClock(), std::chrono::nanoseconds(1'000'000'000 / job.fps));
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t n = 0;; n++) {
    const auto& picture = painter.Paint(n);
    // Reading and clearing in one step makes one request yield one key frame, and a request that
    // comes during encoding stays set for the next picture.
    if (job.stream->force_key.exchange(false)) (void)enc.ForceKeyframe();  // x264 always can
    const auto elapsed = std::chrono::steady_clock::now() - start;
    auto au = enc.Encode(picture.data(), enc.width(), enc.height(), enc.width() * 4);
    if (!au.ok()) return au.status();
    // RTP video time runs at 90 kHz: one second is 1,000,000,000 * 9 / 100,000 = 90,000 units. The
    // cast lets the value wrap at 32 bits, as RTP timestamps do.
    const auto rtp_time = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() * 9 / 100'000);
    const auto packets = job.packetizer->Packetize(param_sets.Fix(*au), rtp_time);
    if (auto st = WriteFrames(*job.stream->writer, packets); !st.ok()) return st;
    if (base::WaitAny(job.ctx, {&ticker.C()}) < 0) return job.ctx.Err();
    (void)ticker.C().TryRecv();
  }
}

// Whatever ended Produce becomes the reader's error, unless Stop, a restart or the watcher ended
// the stream earlier.
void RunVideo(VideoJob job) { job.stream->End(Produce(job)); }

// Ends the stream with the context's error as soon as the context ends, even while the video
// task waits for the reader to take a packet. An earlier end keeps its own error.
void WatchVideo(const base::Context& ctx, TestEngine::VideoStream& stream) {
  (void)base::WaitAny(ctx, {});
  stream.End(ctx.Err());
}

}  // namespace

// Lets WaitFor sleep until a condition on the record holds. Ready takes mu_ and runs reached_
// under it, so the condition must not call engine methods that lock. Poke is called with mu_
// already held, so it must not lead to Ready in the same task.
class TestEngine::Watch : public base::Waitable {
 public:
  Watch(const TestEngine& e, std::function<bool(const Record&)> reached)
      : e_(e), reached_(std::move(reached)) {}
  bool Ready() const override {
    std::lock_guard lock(e_.mu_);
    return reached_(e_.record_);
  }
  void Poke() const { Notify(); }

 private:
  const TestEngine& e_;
  const std::function<bool(const Record&)> reached_;
};

// The video producer: starts streams of its engine at its parameters.
class TestVideo : public media::Producer {
 public:
  // Holds the engine weakly, so a producer that outlives it does not keep it alive; Keyframe then
  // gives false and Start fails as for a closed engine.
  TestVideo(std::weak_ptr<TestEngine> e, media::Params p) : e_(std::move(e)), p_(p) {}
  bool Keyframe() override {
    auto e = e_.lock();
    return e && e->KeyframeVideo();
  }
  base::Result<std::unique_ptr<base::ReadCloser>> Start(const base::Context& ctx) override {
    auto e = e_.lock();
    if (!e) return Stopped();
    return e->StartVideo(ctx, p_);
  }

 private:
  const std::weak_ptr<TestEngine> e_;
  const media::Params p_;
};

base::Result<std::shared_ptr<Engine>> OpenTestEngine(const std::string& monitor) {
  const std::string id = monitor.empty() ? "0" : monitor;
  for (const auto& m : kMonitors) {
    if (m.id == id) return std::shared_ptr<Engine>(new TestEngine(m));
  }
  return base::Status::Error("desktop: unknown monitor " + monitor);
}

TestEngine::~TestEngine() { (void)Close(); }

// Setting stopped_ and taking video_ under one lock leaves no gap for StartVideo: it either sees
// the stop or has its stream ended here. The stream ends before done_ is notified, so whoever
// wakes on Done finds the video over.
bool TestEngine::Stop(const base::Status& err) {
  std::shared_ptr<VideoStream> video;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    stopped_ = true;
    video = std::move(video_);
  }
  if (video) video->End(err);
  done_.Notify();
  return true;
}

base::Status TestEngine::Close() {
  // Only the call that really stopped the engine waits for the video tasks, for at most 3 seconds;
  // a repeated Close returns at once.
  if (Stop(Stopped())) tasks_.WaitFor(std::chrono::seconds(3));
  return base::Status::OK();
}

void TestEngine::End() { Stop(base::Status::Error("desktop: engine ended")); }

// The change runs under mu_, so it must not call a method that locks. Watches are poked after it,
// so their conditions see the new record. A stopped engine leaves the record as it was.
base::Status TestEngine::Note(const std::function<void(Record&)>& change) {
  std::lock_guard lock(mu_);
  if (stopped_) return Stopped();
  change(record_);
  // Under the lock, so no watch goes away while it is poked.
  for (const Watch* w : watches_) w->Poke();
  return base::Status::OK();
}

base::Status TestEngine::Key(uint32_t code, bool down) {
  return Note([&](Record& r) {
    r.inputs.push_back({.kind = InputCall::Kind::kKey, .key = code, .down = down});
  });
}

base::Status TestEngine::PointerButton(int button, bool down) {
  return Note([&](Record& r) {
    r.inputs.push_back({.kind = InputCall::Kind::kPointerButton, .button = button, .down = down});
  });
}

base::Status TestEngine::PointerMove(double x, double y) {
  return Note([&](Record& r) {
    r.inputs.push_back({.kind = InputCall::Kind::kPointerMove, .x = Clamp01(x), .y = Clamp01(y)});
  });
}

base::Status TestEngine::Scroll(int dx, int dy) {
  return Note([&](Record& r) {
    r.inputs.push_back({.kind = InputCall::Kind::kScroll, .dx = dx, .dy = dy});
  });
}

std::vector<desktop::Monitor> TestEngine::Monitors() const { return kMonitors; }

base::Status TestEngine::SetClipboard(const std::string& text) {
  return Note([&](Record& r) { r.clipboard.push_back(text); });
}

base::Status TestEngine::LockScreen() {
  return Note([](Record& r) { r.locks++; });
}

base::Status TestEngine::Restart() {
  base::Status err;
  auto st = Note([&](Record& r) {
    r.restarts++;
    err = restart_err_;
  });
  // The configured error counts only if the call was recorded; on a stopped engine Note's own
  // error is returned.
  return st.ok() ? err : st;
}

TestEngine::Record TestEngine::Recorded() const {
  std::lock_guard lock(mu_);
  return record_;
}

// The watch lives on this stack frame, so it must leave the list, under mu_, before the function
// returns. Stopping the engine does not poke it: if the condition is still unmet, only ctx ends
// the wait.
base::Status TestEngine::WaitFor(const base::Context& ctx,
                                 std::function<bool(const Record&)> reached) {
  Watch watch(*this, std::move(reached));
  {
    std::lock_guard lock(mu_);
    watches_.push_back(&watch);
  }
  const bool ok = base::WaitAny(ctx, {&watch}) == 0;
  {
    std::lock_guard lock(mu_);
    std::erase(watches_, &watch);
  }
  return ok ? base::Status::OK() : ctx.Err();
}

bool TestEngine::ChangeClipboard(std::string text) { return clip_.TrySend(std::move(text)); }

void TestEngine::FailRestart(base::Status err) {
  std::lock_guard lock(mu_);
  restart_err_ = std::move(err);
}

std::shared_ptr<media::Producer> TestEngine::Video(const media::Params& params) {
  return std::make_shared<TestVideo>(weak_from_this(), params);
}

void TestEngine::FailVideo(base::Status err) {
  std::lock_guard lock(mu_);
  video_err_ = std::move(err);
}

// The encoder and packetizer are made before the running stream is touched, so a start that fails
// there leaves the old stream running.
base::Result<std::unique_ptr<base::ReadCloser>> TestEngine::StartVideo(
    const base::Context& ctx, const media::Params& params) {
  {
    std::lock_guard lock(mu_);
    if (!video_err_.ok()) return video_err_;
  }
  // The agent's rules: below 2 pictures a second means 1, and at least 500 kbit/s.
  const int fps = params.fps < 2 ? 1 : params.fps;
  const int kbps = std::max(params.bitrate_kbps, 500);
  auto encoder = agent::Encoder::Create(params.width, params.height, fps, kbps);
  if (!encoder.ok()) return encoder.status().Wrap("desktop");
  auto packetizer = agent::Packetizer::Create();
  if (!packetizer.ok()) return packetizer.status();
  auto [reader, writer] = base::MakePipe();
  auto [stream_ctx, cancel] = base::WithCancel(ctx);
  auto stream = std::make_shared<VideoStream>(writer, cancel);
  std::shared_ptr<VideoStream> previous;
  {
    // The engine may have stopped since the first lock, so the check and the installation of the
    // stream share this one.
    std::lock_guard lock(mu_);
    if (stopped_) {
      cancel();
      return Stopped();
    }
    previous = std::exchange(video_, stream);
  }
  if (previous) previous->End(base::Status::Error("video restarted"));
  // std::function needs a copyable task: the job travels in a shared_ptr.
  auto job = std::make_shared<VideoJob>(VideoJob{.stream = stream,
                                                 .ctx = stream_ctx,
                                                 .encoder = std::move(*encoder),
                                                 .packetizer = std::move(*packetizer),
                                                 .fps = fps});
  tasks_.Go([job] { RunVideo(std::move(*job)); });
  tasks_.Go([stream, stream_ctx] { WatchVideo(stream_ctx, *stream); });
  return std::move(reader);
}

bool TestEngine::KeyframeVideo() {
  std::lock_guard lock(mu_);
  // A stream that ended by itself stays in video_, hence the look at running. Two requests before
  // the next picture count twice but give one key frame.
  if (!video_ || !video_->running) return false;
  video_->force_key = true;
  record_.keyframes++;
  for (const Watch* w : watches_) w->Poke();
  return true;
}

std::optional<uint32_t> PictureNumber(std::span<const uint8_t> luma, int width, int height) {
  if (width < kNumberBits * kBlock || height < kBlock) return std::nullopt;
  uint32_t n = 0;
  for (int bit = 0; bit < kNumberBits; bit++) {
    // The middle of each block: edges blur under compression.
    int sum = 0;
    for (int y = 4; y < kBlock - 4; y++) {
      for (int x = bit * kBlock + 4; x < (bit + 1) * kBlock - 4; x++) sum += luma[y * width + x];
    }
    const int mean = sum / ((kBlock - 8) * (kBlock - 8));
    // A mean of up to 60 reads as black and from 190 as white; anything between makes the whole
    // number unreadable rather than wrong.
    if (mean > 60 && mean < 190) return std::nullopt;
    // Shifts the bits in from the left: final blocks white, black, white after 13 black ones give
    // 1, 2, then 5.
    n = n << 1 | (mean >= 190 ? 1 : 0);
  }
  return n;
}

}  // namespace kr::desktop
