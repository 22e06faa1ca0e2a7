// Which RTP streams a compound RTCP packet from the master speaks about: the sources of its
// reception report blocks (in sender and receiver reports) and the media sources of its feedback
// messages (generic and payload-specific; a full intra request names its sources in its entries).
// The peer connection hands each compound packet to the tracks whose SSRC it names.
//
// Pure function; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kr::peerlink {

// The SSRCs named, in order of appearance, without repeats. Reading stops at the first packet
// that is not RTP version 2 or overruns the buffer.
std::vector<uint32_t> ReportedSources(std::span<const uint8_t> compound);

}  // namespace kr::peerlink
