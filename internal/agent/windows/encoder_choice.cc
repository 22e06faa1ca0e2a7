#include "internal/agent/encoder.h"
#include "internal/agent/windows/windows.h"

namespace kr::agent {

// The system's encoder where it has one; Wine and Windows editions without Media Foundation's
// H.264 encoder get libx264, which keeps the same contract.
base::Result<std::unique_ptr<Encoder>> Encoder::Create(int w, int h, int fps, int kbps) {
  if (base::Status st = CheckEncoderSettings(w, h, fps, kbps); !st.ok()) return st;
  auto system = windows::NewMediaFoundationEncoder(w, h, fps, kbps);
  if (system.ok()) return system;
  return NewX264Encoder(w, h, fps, kbps);
}

}  // namespace kr::agent
