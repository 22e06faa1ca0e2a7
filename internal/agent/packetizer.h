// RTP packetizer for H.264 (RFC 6184, packetization mode 1): each access unit becomes single
// NAL unit packets for the NAL units that fit and FU-A fragments for those that do not, every
// packet at most 1200 bytes with its 12-byte header, payload type 96, the marker bit on the last
// packet of the access unit. SSRC, the first sequence number and an offset added to every
// timestamp are random, so a stream reveals nothing of when it started.
//
// Thread-safety: a Packetizer belongs to one video stream and its task.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "internal/base/status.h"

namespace kr::agent {

inline constexpr size_t kRtpMtu = 1200;  // whole RTP packet, header included
inline constexpr size_t kRtpHeaderSize = 12;
inline constexpr uint8_t kH264PayloadType = 96;
inline constexpr uint32_t kVideoClockRate = 90000;

class Packetizer {
 public:
  // A packetizer with fresh random SSRC, sequence start and timestamp offset; fails only when
  // the system has no random source.
  [[nodiscard]] static base::Result<std::unique_ptr<Packetizer>> Create();

  // The RTP packets of one access unit (Annex B), all with the timestamp rtp_time (90 kHz) plus
  // the stream's offset; sequence numbers continue across calls. No NAL unit, no packet.
  std::vector<std::vector<uint8_t>> Packetize(std::span<const uint8_t> access_unit,
                                              uint32_t rtp_time);

  uint32_t ssrc() const { return ssrc_; }

 private:
  Packetizer(uint32_t ssrc, uint16_t seq, uint32_t base) : ssrc_(ssrc), seq_(seq), base_(base) {}
  std::vector<uint8_t> Header(bool marker, uint32_t timestamp);

  const uint32_t ssrc_;
  uint16_t seq_;
  const uint32_t base_;
};

}  // namespace kr::agent
