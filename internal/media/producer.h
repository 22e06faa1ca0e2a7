// A media source of a session: started, it yields already packetised RTP packets in RFC 4571
// framing (each packet preceded by its length, 16-bit big-endian). The desktop engine's screen
// video is one; sound, where an engine offers it, is another.
//
// Thread-safety: Keyframe may be called from any task while a stream started by Start runs.
#pragma once

#include <memory>

#include "internal/base/context.h"
#include "internal/base/pipe.h"
#include "internal/base/status.h"

namespace kr::media {

// The video parameters a session asks of an engine.
struct Params {
  int width = 0;   // encoded picture width in pixels
  int height = 0;  // encoded picture height in pixels
  int fps = 0;
  int bitrate_kbps = 0;
  bool operator==(const Params&) const = default;
};

class Producer {
 public:
  virtual ~Producer() = default;
  // Asks the running stream for a key frame as soon as possible; false when the request could
  // not be passed on (the caller then starts the producer anew, which begins with a key frame).
  virtual bool Keyframe() = 0;
  // Starts producing. The stream carries framed RTP packets until it ends, fails or is closed;
  // cancelling ctx stops the production. Closing the stream from another task must end a Read
  // that waits on it (the feeder stops a run that way).
  [[nodiscard]] virtual base::Result<std::unique_ptr<base::ReadCloser>> Start(
      const base::Context& ctx) = 0;
};

}  // namespace kr::media
