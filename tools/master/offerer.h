// Offerer: the master's end of a session's WebRTC connection, on GStreamer webrtcbin. It offers
// to receive H.264 video (Constrained Baseline, packetization mode 1) and Opus sound, opens the
// data channels "control" and "files", gathers every ICE candidate before the offer leaves (the
// host answers the same way: nothing trickles), applies the host's answer, decodes the video and
// reports what happens on channels and notifications that a task waits on.
//
// Thread-safety: every method may be called from any thread, except Close and the destructor,
// which must not run on a channel of this object's own callbacks. The channels are filled from
// webrtcbin's threads without waiting; a full channel drops the event.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/notification.h"
#include "internal/base/status.h"
#include "internal/protocol/message.h"

namespace kr::master {

class Offerer {
 public:
  struct Config {
    std::vector<protocol::ICEServer> ice_servers;
    bool loopback_only = false;  // gather on 127.0.0.1 only (tests and demos on one machine)
    bool png = false;            // encode decoded pictures as PNG (LatestPicture)
  };
  // What the connection reports.
  struct Events {
    base::Notification control_open;
    base::Notification files_open;
    base::Chan<std::string> control{4096};  // text messages on "control", in order
    base::Chan<std::string> files{64};      // text messages on "files", in order
    base::Chan<bool> files_drained{1};      // the "files" send buffer ran low
    base::Notification closed;              // "control" closed, or the connection failed or closed
    // When the first picture came out of the decoder.
    base::Chan<std::chrono::steady_clock::time_point> first_picture{1};
    base::Chan<bool> picture{1};         // a new PNG picture is waiting (LatestPicture)
    base::Chan<std::string> errors{16};  // errors of the media pipeline
  };

  [[nodiscard]] static base::Result<std::unique_ptr<Offerer>> Make(const Config& config);
  ~Offerer();
  Offerer(const Offerer&) = delete;
  Offerer& operator=(const Offerer&) = delete;

  Events& events();

  // Creates the offer, sets it as the local description, waits until ICE gathering has completed
  // and returns the final SDP, which carries every candidate.
  base::Result<std::string> Offer(const base::Context& ctx);
  base::Status ApplyAnswer(const base::Context& ctx, const std::string& sdp);

  base::Status SendControl(const std::string& text);
  base::Status SendFilesText(const std::string& text);
  base::Status SendFilesData(std::span<const char> data);
  // Bytes queued on "files" and not yet handed to the network.
  uint64_t FilesBuffered();
  // Asks the host for a key frame: a force-key-unit event upstream of the depayloader, which the
  // RTP session turns into an RTCP picture loss indication. False before the video arrived.
  bool RequestKeyFrame();
  // The newest PNG picture, once; none when nothing new was encoded.
  std::optional<std::string> LatestPicture();

  // Stops the pipeline; idempotent. kSay closes "control" first, which tells the host at once;
  // kSilently leaves it to notice the silence, as when a master's network goes away.
  enum class Farewell { kSay, kSilently };
  void Close(Farewell farewell = Farewell::kSay);

  struct Impl;

 private:
  explicit Offerer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kr::master
