// H.264 encoder for screen video: pictures in BGRA are converted to NV12 (nv12.h), scaled to the
// encoded size, and encoded for real-time sharing: Constrained Baseline (no B-pictures), constant
// bitrate at the requested rate, an IDR picture every fps * 10 pictures at the latest and
// whenever asked, the output of each picture before the next one goes in, as Annex B; each IDR
// picture carries its SPS and PPS.
//
// Create picks the platform's encoder: libx264 on Linux (encoder_x264.cc); on Windows the
// system's Media Foundation transform where there is one, else libx264
// (windows/encoder_choice.cc). The conversion and the re-encoding of an unchanged picture are
// the same for all (encoder.cc).
//
// Thread-safety: an Encoder belongs to one task.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "internal/base/status.h"

namespace kr::agent {

class Encoder {
 public:
  // An encoder of w x h pictures (even, positive) at fps (at least 1) pictures a second and
  // kbps kilobits a second (positive). Fails with "bad video size WxH" for a size it cannot take.
  [[nodiscard]] static base::Result<std::unique_ptr<Encoder>> Create(int w, int h, int fps,
                                                                     int kbps);
  virtual ~Encoder() = default;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // The next picture is an IDR picture; an error when the encoder cannot be asked.
  [[nodiscard]] virtual base::Status ForceKeyframe() = 0;

  // Encodes the pw x ph BGRA picture `bgra` (rows `stride` bytes apart), scaled to the encoded
  // size. The result is the picture's access unit in Annex B (empty when the encoder holds it
  // back), a view valid until the next call.
  [[nodiscard]] base::Result<std::span<const uint8_t>> Encode(const uint8_t* bgra, int pw, int ph,
                                                              int stride);
  // Encodes the picture of the last Encode once more, as it was converted then: an unchanged
  // screen costs no new conversion. Fails with "agent: no picture to encode again" before the
  // first Encode.
  [[nodiscard]] base::Result<std::span<const uint8_t>> EncodeAgain();

  int width() const { return w_; }
  int height() const { return h_; }

 protected:
  Encoder(int w, int h);
  // Encodes one converted picture (NV12, width() x height()).
  virtual base::Result<std::span<const uint8_t>> EncodeNv12(std::span<const uint8_t> nv12) = 0;

 private:
  const int w_, h_;
  std::vector<uint8_t> nv12_;  // the converted picture, reused
  bool converted_ = false;     // nv12_ holds a picture
};

// Refuses what no encoder takes: "bad video size WxH" for an odd or empty size, "agent: bad video
// rate ..." for fps below 1 or kbps not positive.
[[nodiscard]] base::Status CheckEncoderSettings(int w, int h, int fps, int kbps);

// The libx264 encoder: the ultrafast preset with zero-latency tuning, two slice threads, ABR
// held by a VBV of one second at the rate, no scene-cut key pictures.
[[nodiscard]] base::Result<std::unique_ptr<Encoder>> NewX264Encoder(int w, int h, int fps,
                                                                    int kbps);

}  // namespace kr::agent
