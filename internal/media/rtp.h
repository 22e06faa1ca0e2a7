// RTP header reading and rewriting (RFC 3550) for the forwarder: it locates the header of a
// packet that sits in a caller's buffer and rewrites its sequence number and timestamp in
// place, so forwarding a packet copies and allocates nothing.
//
// Thread-safety: pure functions on caller-owned memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kr::media {

// What ParseRtp found in one packet. The payload lies between header_size and
// header_size + payload_size; padding_size bytes of padding follow it.
struct RtpHeader {
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint8_t csrc_count = 0;
  bool has_extension = false;
  size_t header_size = 0;  // fixed header, CSRC list and extension
  size_t payload_size = 0;
  size_t padding_size = 0;
};

// Reads the header of packet into out; false when the bytes are not a whole RTP version 2 packet
// (too short for its CSRC list, extension or padding). out is undefined after false.
bool ParseRtp(std::span<const uint8_t> packet, RtpHeader& out);

// Overwrite the sequence number or timestamp of a packet that ParseRtp accepted.
void SetRtpSequence(std::span<uint8_t> packet, uint16_t sequence);
void SetRtpTimestamp(std::span<uint8_t> packet, uint32_t timestamp);

}  // namespace kr::media
