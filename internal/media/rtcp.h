// RTCP from the master: what a session acts on in the compound packets it receives about a
// track. Reception report blocks (in receiver and sender reports, RFC 3550) count the packets
// lost and received so far; a picture loss indication (RFC 4585) or a full intra request
// (RFC 5104) asks for a key frame. Everything else is ignored.
//
// ParseRTCP never reads outside its input: it stops at the first packet whose header is not
// RTCP version 2 or whose length runs past the data, and skips a packet too short for what its
// header announces.
//
// Thread-safety: ParseRTCP is pure. ReadRTCP is one task per track (the only reader of its RTCP).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "internal/base/context.h"
#include "internal/peerlink/track.h"

namespace kr::media {

class Video;

// The cumulative counters of one reception report block.
struct ReceptionReport {
  uint32_t ssrc = 0;         // the stream reported on
  int32_t lost = 0;          // cumulative number of packets lost (a signed 24-bit field)
  uint32_t highest_seq = 0;  // extended highest sequence number received
  bool operator==(const ReceptionReport&) const = default;
};

// What one compound RTCP packet reports.
struct RtcpFeedback {
  std::vector<ReceptionReport> reports;  // of each report block, in order
  bool keyframe = false;                 // a PLI or FIR was present
  bool operator==(const RtcpFeedback&) const = default;
};

RtcpFeedback ParseRTCP(std::span<const uint8_t> data);

// Reads the track's RTCP until its ReadRTCP fails (the track closed or ctx ended): each report
// block about the track's own stream goes to report (when given), each key-frame request to
// video (when given) as RequestKeyframe. Without either it only drains the track's RTCP.
void ReadRTCP(const base::Context& ctx, peerlink::Track& track, Video* video,
              const std::function<void(const ReceptionReport&)>& report);

}  // namespace kr::media
