#include "internal/media/feeder.h"

#include <thread>

namespace kr::media {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kLongRun = 3s;          // a run this long resets the failure count
constexpr int kMaxQuickFailures = 3;             // the third quick failure in a row ends Run
constexpr base::Duration kRetryStep = 300ms;     // wait per quick failure before a restart
constexpr base::Duration kKeyframeRun = 1500ms;  // shortest run restarted for a key frame

LogFunc OrNothing(LogFunc logf) {
  if (logf) return logf;
  return [](const std::string&) {};
}

// Calls step (one run of the producer) again and again: at once after a success or after a run
// of 3 s or more, else after quick_failures × 300 ms. Returns the third quick failure in a row,
// or OK once ctx ends.
base::Status RunLoop(const base::Context& ctx, base::Clock& clock, const LogFunc& logf,
                     const std::function<base::Status(const base::Context&)>& step) {
  int quick_failures = 0;
  for (;;) {
    const base::Time start = clock.Now();
    const base::Status err = step(ctx);
    if (ctx.Done()) return base::Status::OK();
    if (err.ok()) continue;
    if (clock.Since(start) >= kLongRun) {
      quick_failures = 0;
    } else if (++quick_failures == kMaxQuickFailures) {
      return err;
    }
    logf("producer stopped: " + err.text());
    // After a long run the restart is immediate: no timer at all.
    if (quick_failures > 0 && !base::SleepFor(ctx, clock, quick_failures * kRetryStep).ok()) {
      return base::Status::OK();
    }
  }
}

// One run of a producer: starts it, forwards its stream through fw in a task of its own, and
// lets wait decide when the run ends (given the channel of the forwarding outcome). Ending
// closes the stream first, then cancels the producer's context; the forwarding task, which the
// close ends, is joined before returning.
base::Status RunProducer(
    const base::Context& ctx, Producer* producer, Forwarder& fw,
    const std::function<base::Status(base::Chan<base::Status>& outcome)>& wait) {
  if (producer == nullptr) return base::Status::Error("media: no producer");
  auto [child, cancel] = base::WithCancel(ctx);
  auto stream = producer->Start(child);
  if (!stream.ok()) {
    cancel();
    return stream.status();
  }
  base::ReadCloser& s = **stream;
  base::Chan<base::Status> outcome(1);
  std::thread task([&fw, &s, &outcome] { outcome.TrySend(fw.Forward(s)); });
  const base::Status err = wait(outcome);
  s.Close();
  cancel();
  task.join();
  return err;
}

}  // namespace

base::Result<std::unique_ptr<Video>> NewVideo(std::shared_ptr<Producer> producer, int width,
                                              int height, LogFunc logf, base::Clock& clock,
                                              SteadyTime steady) {
  if (width <= 0 || height <= 0 || !producer) {
    return base::Status::Error("media: incomplete video config");
  }
  return std::unique_ptr<Video>(
      new Video(std::move(producer), width, height, std::move(logf), clock, std::move(steady)));
}

Video::Video(std::shared_ptr<Producer> producer, int width, int height, LogFunc logf,
             base::Clock& clock, SteadyTime steady)
    : clock_(clock),
      logf_(OrNothing(std::move(logf))),
      track_(peerlink::Track::Video()),
      fw_(
          90000.0, [t = track_.get()](std::span<const uint8_t> p) { return t->Write(p); },
          std::move(steady)),
      producer_(std::move(producer)),
      w_(width),
      h_(height) {}

base::Status Video::Run(const base::Context& ctx) {
  return RunLoop(ctx, clock_, logf_, [this](const base::Context& c) { return RunOnce(c); });
}

base::Status Video::RunOnce(const base::Context& ctx) {
  const base::Time start = clock_.Now();
  // A swap made before this run takes its producer is served by this run already.
  swap_.TryRecv();
  std::shared_ptr<Producer> producer;
  {
    std::lock_guard lock(mu_);
    producer = producer_;
  }
  return RunProducer(ctx, producer.get(), fw_, [&](base::Chan<base::Status>& outcome) {
    for (;;) {
      switch (base::WaitAny(ctx, {&keyframe_, &outcome, &swap_})) {
        case 0:
          keyframe_.TryRecv();
          if (producer->Keyframe()) continue;
          // A new start begins with a key frame; the wait bounds how often that happens.
          if (const auto left = kKeyframeRun - clock_.Since(start); left > base::Duration(0)) {
            (void)base::SleepFor(ctx, clock_, left);
          }
          return base::Status::OK();
        case 1:
          return *outcome.TryRecv();
        case 2:
          return base::Status::OK();
        default:
          return base::Status::OK();
      }
    }
  });
}

void Video::RequestKeyframe() { keyframe_.TrySend(true); }

void Video::SetProducer(std::shared_ptr<Producer> producer, int width, int height) {
  {
    std::lock_guard lock(mu_);
    producer_ = std::move(producer);
    w_ = width;
    h_ = height;
  }
  swap_.TrySend(true);
}

std::pair<int, int> Video::Size() {
  std::lock_guard lock(mu_);
  return {w_, h_};
}

std::unique_ptr<Audio> NewAudio(std::shared_ptr<Producer> producer, LogFunc logf,
                                base::Clock& clock, SteadyTime steady) {
  return std::unique_ptr<Audio>(
      new Audio(std::move(producer), std::move(logf), clock, std::move(steady)));
}

Audio::Audio(std::shared_ptr<Producer> producer, LogFunc logf, base::Clock& clock,
             SteadyTime steady)
    : clock_(clock),
      logf_(OrNothing(std::move(logf))),
      track_(peerlink::Track::Audio()),
      fw_(
          48000.0, [t = track_.get()](std::span<const uint8_t> p) { return t->Write(p); },
          std::move(steady)),
      producer_(std::move(producer)) {}

base::Status Audio::Run(const base::Context& ctx) {
  return RunLoop(ctx, clock_, logf_, [this](const base::Context& c) { return RunOnce(c); });
}

base::Status Audio::RunOnce(const base::Context& ctx) {
  std::shared_ptr<Producer> producer;
  {
    std::lock_guard lock(mu_);
    producer = producer_;
  }
  return RunProducer(ctx, producer.get(), fw_, [&](base::Chan<base::Status>& outcome) {
    if (base::WaitAny(ctx, {&outcome}) < 0) return base::Status::OK();
    return *outcome.TryRecv();
  });
}

void Audio::SetProducer(std::shared_ptr<Producer> producer) {
  std::lock_guard lock(mu_);
  producer_ = std::move(producer);
}

}  // namespace kr::media
