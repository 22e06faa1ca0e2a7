#include "internal/media/rtcp.h"

#include "internal/media/feeder.h"
#include "internal/peerlink/rtcp.h"

namespace kr::media {

RtcpFeedback ParseRTCP(std::span<const uint8_t> data) {
  RtcpFeedback fb;
  for (peerlink::RtcpWalker walker(data); auto p = walker.Next();) {
    switch (p->type) {
      case peerlink::kRtcpSenderReport:
      case peerlink::kRtcpReceiverReport: {
        // A packet too short for all the blocks it announces reports no loss at all.
        const auto blocks = p->ReportBlocks();
        if (blocks.size() != p->count * peerlink::kRtcpReportBlockSize) break;
        for (size_t at = 0; at < blocks.size(); at += peerlink::kRtcpReportBlockSize) {
          fb.losses.push_back(blocks[at + 4] / 256.0);  // after the source's SSRC
        }
        break;
      }
      case peerlink::kRtcpPayloadFeedback:
        if (p->MediaSsrc() && (p->count == peerlink::kRtcpPictureLoss ||
                               p->count == peerlink::kRtcpFullIntraRequest)) {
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
