#include "internal/media/rtcp.h"

#include "internal/base/big_endian.h"
#include "internal/media/feeder.h"

namespace kr::media {
namespace {

constexpr uint8_t kSenderReport = 200;
constexpr uint8_t kReceiverReport = 201;
constexpr uint8_t kPayloadFeedback = 206;
constexpr uint8_t kPictureLossFmt = 1;
constexpr uint8_t kFullIntraFmt = 4;

constexpr size_t kHeader = 4;
constexpr size_t kReportBlock = 24;
constexpr size_t kSenderInfo = 20;

// Appends the fraction lost of each of count report blocks starting at blocks; none when the
// packet is too short for all of them.
void ReadBlocks(std::span<const uint8_t> blocks, size_t count, std::vector<double>& losses) {
  if (blocks.size() < count * kReportBlock) return;
  for (size_t i = 0; i < count; ++i) losses.push_back(blocks[i * kReportBlock + 4] / 256.0);
}

}  // namespace

RtcpFeedback ParseRTCP(std::span<const uint8_t> data) {
  RtcpFeedback fb;
  while (data.size() >= kHeader) {
    if (data[0] >> 6 != 2) break;
    const size_t count = data[0] & 0x1f;  // report count, or FMT for feedback
    const uint8_t type = data[1];
    const size_t size = size_t{base::LoadU16(&data[2])} * 4 + kHeader;
    if (size > data.size()) break;
    const auto packet = data.first(size);
    data = data.subspan(size);

    switch (type) {
      case kReceiverReport:
        // header, reporter's SSRC, then the blocks
        if (size >= kHeader + 4) ReadBlocks(packet.subspan(kHeader + 4), count, fb.losses);
        break;
      case kSenderReport:
        if (size >= kHeader + 4 + kSenderInfo) {
          ReadBlocks(packet.subspan(kHeader + 4 + kSenderInfo), count, fb.losses);
        }
        break;
      case kPayloadFeedback:
        // header, sender's SSRC, media source's SSRC
        if (size >= kHeader + 8 && (count == kPictureLossFmt || count == kFullIntraFmt)) {
          fb.keyframe = true;
        }
        break;
      default:
        break;
    }
  }
  return fb;
}

void ReadRTCP(const base::Context& ctx, peerlink::Track& track, Video* video,
              const std::function<void(double)>& loss) {
  for (;;) {
    auto packet = track.ReadRTCP(ctx);
    if (!packet.ok()) return;
    const RtcpFeedback fb =
        ParseRTCP({reinterpret_cast<const uint8_t*>(packet->data()), packet->size()});
    if (loss) {
      for (double x : fb.losses) loss(x);
    }
    if (fb.keyframe && video != nullptr) video->RequestKeyframe();
  }
}

}  // namespace kr::media
