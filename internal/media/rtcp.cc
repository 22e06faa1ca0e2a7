/*
 * Turns the RTCP that comes back on a track into loss reports and key frame requests. ReadRTCP
 * loops over the track's packets, has ParseRTCP gather the feedback of each, and hands it to the
 * report callback and the video feeder.
 */
#include "internal/media/rtcp.h"

#include "internal/base/big_endian.h"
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
          const uint8_t* b = blocks.data() + at;
          // SSRC, fraction lost (1 byte), cumulative lost (3), extended highest sequence number.
          const uint32_t lost = base::LoadU32(b + 4) & 0xffffff;
          // Cumulative lost is a signed 24-bit number: shifting it up and back down extends its
          // sign, so 0xffffff becomes -1.
          fb.reports.push_back({.ssrc = base::LoadU32(b),
                                .lost = static_cast<int32_t>(lost << 8) >> 8,
                                .highest_seq = base::LoadU32(b + 8)});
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
              const std::function<void(const ReceptionReport&)>& report) {
  for (;;) {
    auto packet = track.ReadRTCP(ctx);
    // Any failed read ends the loop, and the caller is not told why.
    if (!packet.ok()) return;
    const RtcpFeedback fb =
        ParseRTCP({reinterpret_cast<const uint8_t*>(packet->data()), packet->size()});
    if (report) {
      for (const ReceptionReport& r : fb.reports) {
        // Blocks about other streams are passed over.
        if (r.ssrc == track.ssrc()) report(r);
      }
    }
    // Several requests in one packet lead to a single call; without a video they are ignored.
    if (fb.keyframe && video != nullptr) video->RequestKeyframe();
  }
}

}  // namespace kr::media
