/*
 * Converts each picture into one NV12 buffer sized at construction; Encode then finishes through
 * EncodeAgain, so new and repeated pictures reach the subclass's EncodeNv12 by the same path.
 */
#include "internal/agent/encoder.h"

#include <string>

#include "internal/agent/nv12.h"

namespace kr::agent {

Encoder::Encoder(int w, int h) : w_(w), h_(h), nv12_(Nv12Size(w, h)) {}

base::Result<std::span<const uint8_t>> Encoder::Encode(const uint8_t* bgra, int pw, int ph,
                                                       int stride) {
  BgraToNv12(nv12_, w_, h_, bgra, pw, ph, stride);
  // Never cleared, so EncodeAgain can retry this picture even after EncodeNv12 fails.
  converted_ = true;
  return EncodeAgain();
}

base::Result<std::span<const uint8_t>> Encoder::EncodeAgain() {
  if (!converted_) return base::Status::Error("agent: no picture to encode again");
  return EncodeNv12(nv12_);
}

base::Status CheckEncoderSettings(int w, int h, int fps, int kbps) {
  // NV12 shares one chroma pair among 2x2 pixels, so 1279x720 is refused and 1280x720 passes.
  if (w <= 0 || h <= 0 || w % 2 != 0 || h % 2 != 0) {
    return base::Status::Error("bad video size " + std::to_string(w) + "x" + std::to_string(h));
  }
  if (fps < 1 || kbps <= 0) {
    return base::Status::Error("agent: bad video rate " + std::to_string(fps) + " fps " +
                               std::to_string(kbps) + " kbps");
  }
  return base::Status::OK();
}

}  // namespace kr::agent
