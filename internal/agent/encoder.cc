#include "internal/agent/encoder.h"

#include <x264.h>

#include <string>

#include "internal/agent/nv12.h"

namespace kr::agent {

struct Encoder::X264 {
  ~X264() {
    if (h) x264_encoder_close(h);
  }
  x264_t* h = nullptr;
};

base::Result<std::unique_ptr<Encoder>> Encoder::Create(int w, int h, int fps, int kbps) {
  if (w <= 0 || h <= 0 || w % 2 != 0 || h % 2 != 0) {
    return base::Status::Error("bad video size " + std::to_string(w) + "x" + std::to_string(h));
  }
  if (fps < 1 || kbps <= 0) {
    return base::Status::Error("agent: bad video rate " + std::to_string(fps) + " fps " +
                               std::to_string(kbps) + " kbps");
  }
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
  auto x = std::make_unique<X264>();
  x->h = x264_encoder_open(&p);
  if (x->h == nullptr) {
    return base::Status::Error("agent: cannot open the H.264 encoder for " + std::to_string(w) +
                               "x" + std::to_string(h));
  }
  return std::unique_ptr<Encoder>(new Encoder(w, h, std::move(x)));
}

Encoder::Encoder(int w, int h, std::unique_ptr<X264> x264)
    : w_(w), h_(h), x264_(std::move(x264)), nv12_(Nv12Size(w, h)) {}

Encoder::~Encoder() = default;

base::Result<std::span<const uint8_t>> Encoder::Encode(const uint8_t* bgra, int pw, int ph,
                                                       int stride) {
  BgraToNv12(nv12_, w_, h_, bgra, pw, ph, stride);
  converted_ = true;
  return EncodeAgain();
}

base::Result<std::span<const uint8_t>> Encoder::EncodeAgain() {
  if (!converted_) return base::Status::Error("agent: no picture to encode again");
  x264_picture_t in;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_NV12;
  in.img.i_plane = 2;
  in.img.plane[0] = nv12_.data();
  in.img.i_stride[0] = w_;
  in.img.plane[1] = nv12_.data() + static_cast<size_t>(w_) * h_;
  in.img.i_stride[1] = w_;
  in.i_pts = pts_++;
  in.i_type = force_key_ ? X264_TYPE_IDR : X264_TYPE_AUTO;
  force_key_ = false;
  x264_picture_t out;
  x264_nal_t* nals = nullptr;
  int n = 0;
  const int size = x264_encoder_encode(x264_->h, &nals, &n, &in, &out);
  if (size < 0) return base::Status::Error("agent: H.264 encoding failed");
  if (size == 0) return std::span<const uint8_t>();
  // x264 lays the NAL units of one picture out back to back, start codes included.
  return std::span<const uint8_t>(nals[0].p_payload, static_cast<size_t>(size));
}

}  // namespace kr::agent
