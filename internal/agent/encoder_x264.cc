// x264.h needs the fixed-width integer types declared before it.
#include <cstdint>

#include <x264.h>

#include <string>

#include "internal/agent/encoder.h"

namespace kr::agent {
namespace {

class X264Encoder final : public Encoder {
 public:
  X264Encoder(int w, int h, x264_t* x) : Encoder(w, h), x_(x) {}
  ~X264Encoder() override { x264_encoder_close(x_); }

  base::Status ForceKeyframe() override {
    force_key_ = true;
    return base::Status::OK();
  }

 private:
  base::Result<std::span<const uint8_t>> EncodeNv12(std::span<const uint8_t> nv12) override {
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.plane[0] = const_cast<uint8_t*>(nv12.data());
    in.img.i_stride[0] = width();
    in.img.plane[1] = const_cast<uint8_t*>(nv12.data()) + static_cast<size_t>(width()) * height();
    in.img.i_stride[1] = width();
    in.i_pts = pts_++;
    in.i_type = force_key_ ? X264_TYPE_IDR : X264_TYPE_AUTO;
    force_key_ = false;
    x264_picture_t out;
    x264_nal_t* nals = nullptr;
    int n = 0;
    const int size = x264_encoder_encode(x_, &nals, &n, &in, &out);
    if (size < 0) return base::Status::Error("agent: H.264 encoding failed");
    if (size == 0) return std::span<const uint8_t>();
    // x264 lays the NAL units of one picture out back to back, start codes included.
    return std::span<const uint8_t>(nals[0].p_payload, static_cast<size_t>(size));
  }

  x264_t* const x_;
  int64_t pts_ = 0;
  bool force_key_ = false;
};

}  // namespace

base::Result<std::unique_ptr<Encoder>> NewX264Encoder(int w, int h, int fps, int kbps) {
  if (base::Status st = CheckEncoderSettings(w, h, fps, kbps); !st.ok()) return st;
  x264_param_t p;
  if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) {
    return base::Status::Error("agent: x264 has no ultrafast preset");
  }
  p.i_log_level = X264_LOG_ERROR;
  // Two slice threads: each picture is cut in two slices encoded at once, which takes about a
  // quarter off a 1080p picture's latency for the same CPU time. Frame threads would add whole
  // pictures of delay.
  p.i_threads = 2;
  p.b_sliced_threads = 1;
  p.i_width = w;
  p.i_height = h;
  p.i_csp = X264_CSP_NV12;
  p.i_fps_num = static_cast<uint32_t>(fps);
  p.i_fps_den = 1;
  p.b_vfr_input = 0;  // rate control counts pictures at fps, not timestamps
  p.i_keyint_max = fps * 10;
  // No scene-cut key pictures: an IDR comes every keyint pictures or when asked, never as a
  // surprise burst on a window switch.
  p.i_scenecut_threshold = 0;
  p.i_bframe = 0;
  p.b_annexb = 1;
  p.b_repeat_headers = 1;
  p.b_aud = 0;
  // Average bitrate capped by a VBV at the same rate: as close to constant bitrate as x264
  // gets without filler data. One second of buffer leaves room for a key picture.
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = kbps;
  p.rc.i_vbv_max_bitrate = kbps;
  p.rc.i_vbv_buffer_size = kbps;
  // The converter's BT.601 limited-range coefficients, said in the stream so players match.
  p.vui.b_fullrange = 0;
  p.vui.i_colorprim = 6;  // SMPTE 170M
  p.vui.i_transfer = 6;
  p.vui.i_colmatrix = 6;
  if (x264_param_apply_profile(&p, "baseline") < 0) {
    return base::Status::Error("agent: x264 refuses the baseline profile");
  }
  x264_t* x = x264_encoder_open(&p);
  if (x == nullptr) {
    return base::Status::Error("agent: cannot open the H.264 encoder for " + std::to_string(w) +
                               "x" + std::to_string(h));
  }
  return std::unique_ptr<Encoder>(new X264Encoder(w, h, x));
}

}  // namespace kr::agent
