#include "internal/agent/testing/video_check.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <string>

#include "internal/agent/h264.h"
#include "internal/base/big_endian.h"

namespace kr::agent::testing {

base::Result<RtpPacket> ParseRtp(std::span<const uint8_t> b) {
  if (b.size() < 12) return base::Status::Error("rtp: short packet");
  if (b[0] != 0x80) return base::Status::Error("rtp: unexpected first byte");
  RtpPacket p;
  p.marker = (b[1] & 0x80) != 0;
  p.payload_type = b[1] & 0x7F;
  p.seq = base::LoadU16(&b[2]);
  p.timestamp = base::LoadU32(&b[4]);
  p.ssrc = base::LoadU32(&b[8]);
  p.payload.assign(b.begin() + 12, b.end());
  return p;
}

base::Result<std::vector<uint8_t>> ReadFramed(base::ReadCloser& r) {
  uint8_t len[2];
  if (auto st = base::ReadFull(r, len); !st.ok()) return st;
  std::vector<uint8_t> packet(base::LoadU16(len));
  if (auto st = base::ReadFull(r, packet); !st.ok()) return st;
  return packet;
}

base::Result<std::vector<uint8_t>> Depacketizer::Push(const RtpPacket& p) {
  static constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
  if (p.payload.empty()) return base::Status::Error("rtp: empty payload");
  const uint8_t type = p.payload[0] & 0x1F;
  if (type == kNalFuA) {
    if (p.payload.size() < 3) return base::Status::Error("rtp: short FU-A");
    const bool start = (p.payload[1] & 0x80) != 0, end = (p.payload[1] & 0x40) != 0;
    if (start == in_fragment_) return base::Status::Error("rtp: FU-A fragment out of place");
    if (start) {
      au_.insert(au_.end(), std::begin(kStartCode), std::end(kStartCode));
      au_.push_back(static_cast<uint8_t>((p.payload[0] & 0xE0) | (p.payload[1] & 0x1F)));
    }
    au_.insert(au_.end(), p.payload.begin() + 2, p.payload.end());
    in_fragment_ = !end;
  } else if (type >= 1 && type <= 23) {
    if (in_fragment_) return base::Status::Error("rtp: unfinished FU-A");
    au_.insert(au_.end(), std::begin(kStartCode), std::end(kStartCode));
    au_.insert(au_.end(), p.payload.begin(), p.payload.end());
  } else {
    return base::Status::Error("rtp: unexpected payload type " + std::to_string(type));
  }
  if (!p.marker) return std::vector<uint8_t>();
  if (in_fragment_) return base::Status::Error("rtp: marker inside a FU-A");
  return std::exchange(au_, {});
}

struct Decoder::Impl {
  ~Impl() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
  }
  AVCodecContext* ctx = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
};

Decoder::Decoder() : impl_(std::make_unique<Impl>()) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  impl_->ctx = avcodec_alloc_context3(codec);
  impl_->ctx->thread_count = 1;
  impl_->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  impl_->ctx->err_recognition = AV_EF_EXPLODE;
  avcodec_open2(impl_->ctx, codec, nullptr);
  impl_->packet = av_packet_alloc();
  impl_->frame = av_frame_alloc();
}

Decoder::~Decoder() = default;

base::Result<std::vector<Picture>> Decoder::Decode(std::span<const uint8_t> access_unit) {
  // libavcodec wants padding after the data.
  std::vector<uint8_t> data(access_unit.size() + AV_INPUT_BUFFER_PADDING_SIZE);
  std::copy(access_unit.begin(), access_unit.end(), data.begin());
  impl_->packet->data = data.data();
  impl_->packet->size = static_cast<int>(access_unit.size());
  if (int err = avcodec_send_packet(impl_->ctx, impl_->packet); err < 0) {
    return base::Status::Error("decode: send packet " + std::to_string(err));
  }
  std::vector<Picture> pictures;
  for (;;) {
    int err = avcodec_receive_frame(impl_->ctx, impl_->frame);
    if (err == AVERROR(EAGAIN)) break;
    if (err < 0) return base::Status::Error("decode: receive frame " + std::to_string(err));
    if (impl_->frame->decode_error_flags != 0) return base::Status::Error("decode: corrupt");
    Picture pic{impl_->frame->width, impl_->frame->height, {}};
    pic.luma.resize(static_cast<size_t>(pic.width) * pic.height);
    for (int y = 0; y < pic.height; y++) {
      const uint8_t* row =
          impl_->frame->data[0] + static_cast<ptrdiff_t>(y) * impl_->frame->linesize[0];
      std::copy(row, row + pic.width, pic.luma.begin() + static_cast<ptrdiff_t>(y) * pic.width);
    }
    pictures.push_back(std::move(pic));
    av_frame_unref(impl_->frame);
  }
  return pictures;
}

bool HasIdr(std::span<const uint8_t> access_unit) {
  for (auto nal : SplitNalUnits(access_unit)) {
    if (!nal.empty() && NalTypeOf(nal) == kNalIdr) return true;
  }
  return false;
}

}  // namespace kr::agent::testing
