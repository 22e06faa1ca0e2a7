// Test helpers for H.264 over RTP: parsing RTP packets, reassembling access units from
// packetization-mode-1 payloads (single NAL units and FU-A), and decoding access units with
// libavcodec to prove a stream is decodable and to look at its pictures. For tests only.
//
// Thread-safety: none; each object belongs to one test task.
#pragma once

#include <cstdint>
#include <memory>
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

struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> luma;  // width x height, no padding
};

class Decoder {
 public:
  Decoder();
  ~Decoder();
  // Decodes one access unit; the decoder runs without delay, so each picture comes out of the
  // call that gave its access unit.
  base::Result<std::vector<Picture>> Decode(std::span<const uint8_t> access_unit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True when the access unit holds an IDR slice.
bool HasIdr(std::span<const uint8_t> access_unit);

}  // namespace kr::agent::testing
