// H.264 encoder for screen video on libx264: pictures in BGRA are converted to NV12 (nv12.h),
// scaled to the encoded size, and encoded for real-time sharing: Constrained Baseline (no
// B-pictures), zero-latency tuning at the fastest preset, a VBV held at the requested rate, an
// IDR picture every fps * 10 pictures and whenever asked. Every picture handed in comes out at
// once as one Annex B access unit; each IDR picture carries its SPS and PPS.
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
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // The next picture is an IDR picture.
  void ForceKeyframe() { force_key_ = true; }

  // Encodes the pw x ph BGRA picture `bgra` (rows `stride` bytes apart), scaled to the encoded
  // size. The result is the picture's access unit in Annex B, a view valid until the next call.
  [[nodiscard]] base::Result<std::span<const uint8_t>> Encode(const uint8_t* bgra, int pw, int ph,
                                                              int stride);
  // Encodes the picture of the last Encode once more, as it was converted then: an unchanged
  // screen costs no new conversion. Fails with "agent: no picture to encode again" before the
  // first Encode.
  [[nodiscard]] base::Result<std::span<const uint8_t>> EncodeAgain();

  int width() const { return w_; }
  int height() const { return h_; }

 private:
  struct X264;
  Encoder(int w, int h, std::unique_ptr<X264> x264);

  const int w_, h_;
  std::unique_ptr<X264> x264_;
  std::vector<uint8_t> nv12_;  // the converted picture, reused
  bool converted_ = false;     // nv12_ holds a picture
  int64_t pts_ = 0;
  bool force_key_ = false;
};

}  // namespace kr::agent
