// Track: a local RTP track of a session, written with complete RTP packets (the media forwarder
// sets their sequence numbers and timestamps, the track its SSRC), plus the master's RTCP about it
// coming back.
//
// A Track is a plain object until AddTrack binds it to a peer connection; writes before that, or
// after the connection closed, fail with kClosed (a dropped packet, not an error of the stream).
// The connection hands the master's RTCP packets to the track; ReadRTCP takes them one compound
// packet at a time.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/status.h"

namespace kr::peerlink {

// What the answer announces for a track.
struct Codec {
  std::string kind;  // "video" or "audio"
  std::string mime;  // "video/H264"
  int clock_rate = 0;
  int channels = 0;       // 0 for video
  std::string fmtp;       // SDP format parameters
  std::string id;         // track ID
  std::string stream_id;  // media stream ID
};

class Track {
 public:
  // H.264 screen video: "screen" in stream "kestavine-remote", 90 kHz, Constrained Baseline.
  [[nodiscard]] static std::shared_ptr<Track> Video();
  // Opus sound: "sound" in stream "kestavine-remote", 48 kHz, two channels.
  [[nodiscard]] static std::shared_ptr<Track> Audio();
  explicit Track(Codec codec);

  const Codec& codec() const { return codec_; }
  // The SSRC of every packet the track sends, chosen at random when it is made: the master sees
  // one RTP stream for the track's whole life, whichever producers fed it.
  uint32_t ssrc() const { return ssrc_; }

  // Sends one RTP packet. kClosed when the track is not bound or the binding was closed.
  base::Status Write(std::span<const uint8_t> packet);
  // The next compound RTCP packet from the master about this track; kClosed once the track is
  // closed and nothing is left to read.
  [[nodiscard]] base::Result<std::string> ReadRTCP(const base::Context& ctx);

  // For the peer connection (and tests): where written packets go.
  using Sink = std::function<base::Status(std::span<const uint8_t>)>;
  void Bind(Sink sink);
  // Queues an RTCP packet from the master; never waits (dropped when the reader lags far behind).
  void DeliverRTCP(std::string packet);
  // Unbinds the track and ends ReadRTCP; idempotent.
  void Close();

 private:
  const Codec codec_;
  const uint32_t ssrc_;
  std::mutex mu_;
  Sink sink_;
  bool closed_ = false;
  base::Chan<std::string> rtcp_{64};
};

}  // namespace kr::peerlink
