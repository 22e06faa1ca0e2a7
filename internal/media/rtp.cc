/*
 * Parses an RTP header by moving an offset past each variable part and checking it against the
 * packet size, and patches fields at fixed offsets without any check of its own.
 */
#include "internal/media/rtp.h"

#include "internal/base/big_endian.h"

namespace kr::media {
namespace {

constexpr size_t kFixedHeader = 12;

}  // namespace

bool ParseRtp(std::span<const uint8_t> packet, RtpHeader& out) {
  const size_t n = packet.size();
  if (n < kFixedHeader) return false;
  const uint8_t* p = packet.data();
  if (p[0] >> 6 != 2) return false;
  const bool padding = p[0] & 0x20;
  out.has_extension = p[0] & 0x10;
  out.csrc_count = p[0] & 0x0f;
  out.marker = p[1] & 0x80;
  out.payload_type = p[1] & 0x7f;
  out.sequence = base::LoadU16(p + 2);
  out.timestamp = base::LoadU32(p + 4);
  out.ssrc = base::LoadU32(p + 8);

  size_t header = kFixedHeader + size_t{out.csrc_count} * 4;
  if (header > n) return false;
  if (out.has_extension) {
    // The extension's length sits in its first word, which must be present before it is read.
    if (header + 4 > n) return false;
    header += 4 + size_t{base::LoadU16(p + header + 2)} * 4;
    if (header > n) return false;
  }
  out.header_size = header;

  out.padding_size = 0;
  if (padding) {
    // The last byte counts the padding bytes, itself included, so it is never 0.
    out.padding_size = p[n - 1];
    // The upper limit keeps the unsigned subtraction below from wrapping. If nothing follows the
    // header, p[n - 1] is a header byte, and whatever its value this fails.
    if (out.padding_size == 0 || out.padding_size > n - header) return false;
  }
  out.payload_size = n - header - out.padding_size;
  return true;
}

void SetRtpSequence(std::span<uint8_t> packet, uint16_t sequence) {
  base::StoreU16(packet.data() + 2, sequence);
}

void SetRtpTimestamp(std::span<uint8_t> packet, uint32_t timestamp) {
  base::StoreU32(packet.data() + 4, timestamp);
}

}  // namespace kr::media
