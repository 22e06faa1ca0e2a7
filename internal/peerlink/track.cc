/*
 * Passes outgoing RTP packets to a replaceable sink and queues incoming RTCP for a reader; Close
 * ends both paths. The lock guards only the sink and the closed flag, not the RTCP queue.
 */
#include "internal/peerlink/track.h"

#include <glib.h>

#include "internal/base/pipe.h"

#include <utility>

namespace kr::peerlink {

std::shared_ptr<Track> Track::Video() {
  return std::make_shared<Track>(Codec{
      .kind = "video",
      .mime = "video/H264",
      .clock_rate = 90000,
      .fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
      .id = "screen",
      .stream_id = "kestavine-remote",
  });
}

std::shared_ptr<Track> Track::Audio() {
  return std::make_shared<Track>(Codec{
      .kind = "audio",
      .mime = "audio/opus",
      .clock_rate = 48000,
      .channels = 2,
      .fmtp = "minptime=10;useinbandfec=1",
      .id = "sound",
      .stream_id = "kestavine-remote",
  });
}

Track::Track(Codec codec) : codec_(std::move(codec)), ssrc_(g_random_int()) {}

base::Status Track::Write(std::span<const uint8_t> packet) {
  Sink sink;
  {
    std::lock_guard lock(mu_);
    // Copied so that the sink runs without the lock: a slow one does not hold up Bind or Close,
    // but a write already past this point may still call it after Close returns.
    sink = sink_;
  }
  if (!sink) return base::Status::Closed(base::kClosedPipe);
  return sink(packet);
}

base::Result<std::string> Track::ReadRTCP(const base::Context& ctx) { return rtcp_.Recv(ctx); }

void Track::Bind(Sink sink) {
  std::lock_guard lock(mu_);
  // Binding after Close has no effect; until then a new sink replaces the old one.
  if (!closed_) sink_ = std::move(sink);
}

void Track::DeliverRTCP(std::string packet) { rtcp_.TrySend(std::move(packet)); }

void Track::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    sink_ = nullptr;
  }
  rtcp_.Close();
}

}  // namespace kr::peerlink
