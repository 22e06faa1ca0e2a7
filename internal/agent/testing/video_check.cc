/*
 * Decodes H.264 access units with libavcodec and copies out the brightness plane of each picture.
 * The codec context lives as long as the Decoder, so access units must be given in stream order,
 * later pictures being built on earlier ones.
 */
#include "internal/agent/testing/video_check.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <string>

namespace kr::agent::testing {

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
  // Threads decoding several frames at once would hold pictures back. These settings must be in
  // place before avcodec_open2.
  impl_->ctx->thread_count = 1;
  impl_->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  // Makes the decoder report errors in the stream that it might otherwise pass over.
  impl_->ctx->err_recognition = AV_EF_EXPLODE;
  avcodec_open2(impl_->ctx, codec, nullptr);
  impl_->packet = av_packet_alloc();
  impl_->frame = av_frame_alloc();
}

// Defined here because unique_ptr needs the complete Impl to delete it.
Decoder::~Decoder() = default;

base::Result<std::vector<Picture>> Decoder::Decode(std::span<const uint8_t> access_unit) {
  // libavcodec wants padding after the data.
  std::vector<uint8_t> data(access_unit.size() + AV_INPUT_BUFFER_PADDING_SIZE);
  std::copy(access_unit.begin(), access_unit.end(), data.begin());
  // The packet only borrows the vector's bytes; having no reference-counted buffer, they are
  // copied by libavcodec when it needs to keep them.
  impl_->packet->data = data.data();
  impl_->packet->size = static_cast<int>(access_unit.size());
  if (int err = avcodec_send_packet(impl_->ctx, impl_->packet); err < 0) {
    return base::Status::Error("decode: send packet " + std::to_string(err));
  }
  std::vector<Picture> pictures;
  for (;;) {
    int err = avcodec_receive_frame(impl_->ctx, impl_->frame);
    // EAGAIN means the decoder wants more input, the normal end of this call's pictures.
    if (err == AVERROR(EAGAIN)) break;
    if (err < 0) return base::Status::Error("decode: receive frame " + std::to_string(err));
    if (impl_->frame->decode_error_flags != 0) return base::Status::Error("decode: corrupt");
    Picture pic{impl_->frame->width, impl_->frame->height, {}};
    pic.luma.resize(static_cast<size_t>(pic.width) * pic.height);
    // Rows go one by one because linesize may exceed the width, and luma is to hold no padding.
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

}  // namespace kr::agent::testing
