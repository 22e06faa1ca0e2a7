// Forwarder: turns the framed RTP streams of successive producers into one continuous RTP
// stream on a track. Every packet gets the track's next sequence number, and its timestamp is
// moved by an offset fixed at the first packet of each stream, so that the new stream starts one
// tick plus the elapsed time after the last packet written while keeping its own spacing. The
// elapsed time is steady time, which setting the system clock does not move. All other header
// fields and the payload pass unchanged.
//
// A stream is RFC 4571 framing: each packet preceded by its length, 16-bit big-endian. Packets
// that are not RTP are skipped. Forward allocates its buffers once per stream, never per packet.
//
// Thread-safety: Forward may be called from any task; normally one call runs at a time, but an
// ending call may overlap the next one and the header state stays consistent (guarded by mu_,
// which is never held across the write).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>

#include "internal/base/pipe.h"
#include "internal/base/status.h"
#include "internal/base/time.h"

namespace kr::media {

// A monotonic reading of time, for measuring intervals.
using SteadyTime = std::function<base::Duration()>;
// The system's steady clock.
base::Duration SteadyNow();

class Forwarder {
 public:
  // Writes one packet to the track. kClosed means the binding is gone: the packet is dropped and
  // forwarding goes on.
  using WriteFunc = std::function<base::Status(std::span<const uint8_t>)>;

  // clock_rate is the track's RTP clock in Hz (90000 for video, 48000 for audio); `now` times
  // the pause between two streams.
  Forwarder(double clock_rate, WriteFunc write, SteadyTime now = SteadyNow);

  // Forwards the packets of stream until it ends or fails, and returns that error ("EOF" at a
  // clean end between frames, "unexpected EOF" inside a frame), or a write error other than
  // kClosed.
  base::Status Forward(base::ReadCloser& stream);

 private:
  const double clock_rate_;
  const WriteFunc write_;
  const SteadyTime now_;

  std::mutex mu_;
  uint16_t seq_ = 0;                        // of the next packet written
  uint32_t last_ts_ = 0;                    // of the last packet written
  std::optional<base::Duration> last_out_;  // when the last packet was written
};

}  // namespace kr::media
