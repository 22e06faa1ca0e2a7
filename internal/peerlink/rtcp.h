// RTCP from the master (RFC 3550, RFC 4585). RtcpWalker walks the packets of a compound RTCP
// packet and shows each one's type, count, SSRC fields and payload; everything that reads RTCP
// (the routing of compound packets to tracks here, the loss and key-frame reading of the media
// layer) walks with it. ReportedSources says which RTP streams a compound packet speaks about:
// the peer connection hands each compound packet to the tracks whose SSRC it names.
//
// Nothing here reads outside the bytes given. Pure functions and values; a walker belongs to the
// task that walks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kr::peerlink {

// Packet types.
inline constexpr uint8_t kRtcpSenderReport = 200;
inline constexpr uint8_t kRtcpReceiverReport = 201;
inline constexpr uint8_t kRtcpTransportFeedback = 205;
inline constexpr uint8_t kRtcpPayloadFeedback = 206;
// Payload-specific feedback message types (the count field of such a packet).
inline constexpr uint8_t kRtcpPictureLoss = 1;
inline constexpr uint8_t kRtcpFullIntraRequest = 4;

inline constexpr size_t kRtcpReportBlockSize = 24;

// One packet of a compound packet: a view into the walked bytes.
struct RtcpPacket {
  uint8_t type = 0;
  uint8_t count = 0;              // the reception report count, or a feedback message's type
  std::span<const uint8_t> body;  // what follows the 4-byte header

  // A transport or payload-specific feedback message.
  bool IsFeedback() const;
  // Of a feedback message: the SSRC of the media source it is about; none when too short, and
  // for other types.
  std::optional<uint32_t> MediaSsrc() const;
  // Of a feedback message: the feedback control information after the two SSRCs; empty for
  // other types.
  std::span<const uint8_t> Fci() const;
  // Of a sender or receiver report: its reception report blocks, at most `count` of them, as
  // many whole blocks as the packet holds; empty for other types.
  std::span<const uint8_t> ReportBlocks() const;
};

// Walks a compound packet in order. The walk ends at the end of the data, or at the first packet
// that is not RTCP version 2 or whose length runs past the data: where the next one would begin
// is then unknown.
class RtcpWalker {
 public:
  explicit RtcpWalker(std::span<const uint8_t> compound) : rest_(compound) {}
  // The next packet; none once the walk has ended.
  std::optional<RtcpPacket> Next();

 private:
  std::span<const uint8_t> rest_;
};

// The SSRCs named, in order of appearance, without repeats: the sources of reception report
// blocks (in sender and receiver reports) and the media sources of feedback messages (a full
// intra request names its sources in its entries).
std::vector<uint32_t> ReportedSources(std::span<const uint8_t> compound);

}  // namespace kr::peerlink
