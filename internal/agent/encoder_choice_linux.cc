/*
 * Hands Encoder::Create to x264, whose factory checks the settings first.
 */
#include "internal/agent/encoder.h"

namespace kr::agent {

base::Result<std::unique_ptr<Encoder>> Encoder::Create(int w, int h, int fps, int kbps) {
  return NewX264Encoder(w, h, fps, kbps);
}

}  // namespace kr::agent
