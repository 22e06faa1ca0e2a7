// Track feeders: Video and Audio keep a session's track fed from its current producer. Run
// starts the producer and forwards its stream to the track, and starts it anew when it stops:
// at once after a run of 3 s or more, after 300 ms and then 600 ms after quick failures, and
// gives up with the error of the third quick failure in a row. Every failure is logged as
// "producer stopped: <error>" through the feeder's log function.
//
// Video also takes key-frame requests (passed to the running producer; when it cannot pass one
// on, the run ends no earlier than 1.5 s after its start and the producer starts anew, which
// begins with a key frame) and producer swaps (the running run ends, the new producer starts at
// once, nothing is logged). Across restarts and swaps the track sees one continuous RTP stream
// (see forwarder.h).
//
// Thread-safety: Run is called by one task at a time and returns when its context ends (no
// error) or after the third quick failure. RequestKeyframe, SetProducer, Size and Track may be
// called from any task and never wait; several requests or swaps while one is pending count as
// one.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/media/forwarder.h"
#include "internal/media/producer.h"
#include "internal/peerlink/track.h"

namespace kr::media {

// Receives one log text ("producer stopped: EOF").
using LogFunc = std::function<void(const std::string&)>;

class Video {
 public:
  base::Status Run(const base::Context& ctx);
  // Asks the running producer for a key frame.
  void RequestKeyframe();
  // Makes the next start use producer, which delivers width × height, and ends the running run.
  // A run without a producer fails with "media: no producer".
  void SetProducer(std::shared_ptr<Producer> producer, int width, int height);
  // The size that the current producer delivers, {width, height}.
  std::pair<int, int> Size();
  const std::shared_ptr<peerlink::Track>& Track() const { return track_; }

 private:
  friend base::Result<std::unique_ptr<Video>> NewVideo(std::shared_ptr<Producer>, int, int, LogFunc,
                                                       base::Clock&, SteadyTime);
  Video(std::shared_ptr<Producer> producer, int width, int height, LogFunc logf, base::Clock& clock,
        SteadyTime steady);
  base::Status RunOnce(const base::Context& ctx);

  base::Clock& clock_;
  const LogFunc logf_;
  const std::shared_ptr<peerlink::Track> track_;
  Forwarder fw_;
  base::Chan<bool> keyframe_{1};
  base::Chan<bool> swap_{1};

  std::mutex mu_;
  std::shared_ptr<Producer> producer_;
  int w_, h_;
};

// A screen-video feeder on a new H.264 track. "media: incomplete video config" when the size is
// not positive or the producer is absent. `clock` times the restarts, `steady` the stream.
[[nodiscard]] base::Result<std::unique_ptr<Video>> NewVideo(std::shared_ptr<Producer> producer,
                                                            int width, int height,
                                                            LogFunc logf = nullptr,
                                                            base::Clock& clock = base::RealClock(),
                                                            SteadyTime steady = SteadyNow);

class Audio {
 public:
  base::Status Run(const base::Context& ctx);
  // Makes the next start use producer; the running stream goes on until then.
  void SetProducer(std::shared_ptr<Producer> producer);
  const std::shared_ptr<peerlink::Track>& Track() const { return track_; }

 private:
  friend std::unique_ptr<Audio> NewAudio(std::shared_ptr<Producer>, LogFunc, base::Clock&,
                                         SteadyTime);
  Audio(std::shared_ptr<Producer> producer, LogFunc logf, base::Clock& clock, SteadyTime steady);
  base::Status RunOnce(const base::Context& ctx);

  base::Clock& clock_;
  const LogFunc logf_;
  const std::shared_ptr<peerlink::Track> track_;
  Forwarder fw_;

  std::mutex mu_;
  std::shared_ptr<Producer> producer_;
};

// A sound feeder on a new Opus track. A run without a producer fails with "media: no producer".
// `clock` times the restarts, `steady` the stream.
[[nodiscard]] std::unique_ptr<Audio> NewAudio(std::shared_ptr<Producer> producer,
                                              LogFunc logf = nullptr,
                                              base::Clock& clock = base::RealClock(),
                                              SteadyTime steady = SteadyNow);

}  // namespace kr::media
