// Test helpers for H.264 over RTP: parsing RTP packets, reading RFC 4571 frames, and
// reassembling access units from packetization-mode-1 payloads (single NAL units and FU-A). For
// tests only, on every platform (video_check.h adds decoding where libavcodec is).
//
// Thread-safety: none; each object belongs to one test task.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/pipe.h"
#include "internal/base/status.h"

namespace kr::agent::testing {

struct RtpPacket {
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::vector<uint8_t> payload;
};

// Parses a plain RTP packet (version 2, no CSRC, no extension, no padding).
base::Result<RtpPacket> ParseRtp(std::span<const uint8_t> packet);

// Reads one RFC 4571 frame (16-bit big-endian length, then the packet) from a stream.
base::Result<std::vector<uint8_t>> ReadFramed(base::ReadCloser& r);

// Collects packets until a marker bit, then gives the access unit in Annex B (four-byte start
// codes). Fails on a fragment out of place or a payload type other than single NAL and FU-A.
class Depacketizer {
 public:
  // The access unit completed by this packet, or an empty vector while it is incomplete.
  base::Result<std::vector<uint8_t>> Push(const RtpPacket& p);

 private:
  std::vector<uint8_t> au_;
  bool in_fragment_ = false;
};

// True when the access unit (Annex B) holds a NAL unit of this type.
bool HasNal(std::span<const uint8_t> access_unit, uint8_t type);
// True when the access unit holds an IDR slice.
bool HasIdr(std::span<const uint8_t> access_unit);

}  // namespace kr::agent::testing
