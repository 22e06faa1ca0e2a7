/*
 * Undoes RTP packetization for the tests. ParseRtp turns raw bytes, such as a packet from
 * ReadFramed, into an RtpPacket, and Depacketizer::Push appends its payload to au_ until the
 * marker completes the access unit. Packets must be pushed in sending order, as Push does not look
 * at sequence numbers.
 */
#include "internal/agent/testing/rtp_check.h"

#include <string>
#include <utility>

#include "internal/agent/h264.h"
#include "internal/base/big_endian.h"

namespace kr::agent::testing {

base::Result<RtpPacket> ParseRtp(std::span<const uint8_t> b) {
  if (b.size() < 12) return base::Status::Error("rtp: short packet");
  // Requiring exactly 0x80 rules out CSRCs, an extension and padding, so the payload runs from
  // byte 12 to the end.
  if (b[0] != 0x80) return base::Status::Error("rtp: unexpected first byte");
  RtpPacket p;
  p.marker = (b[1] & 0x80) != 0;
  p.payload_type = b[1] & 0x7F;
  p.seq = base::LoadU16(&b[2]);
  p.timestamp = base::LoadU32(&b[4]);
  p.ssrc = base::LoadU32(&b[8]);
  p.payload.assign(b.begin() + 12, b.end());
  return p;
}

base::Result<std::vector<uint8_t>> ReadFramed(base::ReadCloser& r) {
  uint8_t len[2];
  if (auto st = base::ReadFull(r, len); !st.ok()) return st;
  std::vector<uint8_t> packet(base::LoadU16(len));
  if (auto st = base::ReadFull(r, packet); !st.ok()) return st;
  return packet;
}

base::Result<std::vector<uint8_t>> Depacketizer::Push(const RtpPacket& p) {
  static constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
  if (p.payload.empty()) return base::Status::Error("rtp: empty payload");
  const uint8_t type = p.payload[0] & 0x1F;
  if (type == kNalFuA) {
    if (p.payload.size() < 3) return base::Status::Error("rtp: short FU-A");
    const bool start = (p.payload[1] & 0x80) != 0, end = (p.payload[1] & 0x40) != 0;
    // Equality catches both mistakes: a start bit while a unit is still open, and a continuation
    // when none is.
    if (start == in_fragment_) return base::Status::Error("rtp: FU-A fragment out of place");
    if (start) {
      au_.insert(au_.end(), std::begin(kStartCode), std::end(kStartCode));
      // Rebuilds the NAL header that fragmentation took apart: indicator 0x7C and type 5 give 0x60
      // | 5 = 0x65.
      au_.push_back(static_cast<uint8_t>((p.payload[0] & 0xE0) | (p.payload[1] & 0x1F)));
    }
    au_.insert(au_.end(), p.payload.begin() + 2, p.payload.end());
    in_fragment_ = !end;
  } else if (type >= 1 && type <= 23) {
    // A whole NAL unit here would land in the middle of the fragmented one.
    if (in_fragment_) return base::Status::Error("rtp: unfinished FU-A");
    au_.insert(au_.end(), std::begin(kStartCode), std::end(kStartCode));
    au_.insert(au_.end(), p.payload.begin(), p.payload.end());
  } else {
    return base::Status::Error("rtp: unexpected payload type " + std::to_string(type));
  }
  if (!p.marker) return std::vector<uint8_t>();
  if (in_fragment_) return base::Status::Error("rtp: marker inside a FU-A");
  // Hands the access unit over and leaves au_ empty for the next one.
  return std::exchange(au_, {});
}

bool HasNal(std::span<const uint8_t> access_unit, uint8_t type) {
  for (auto nal : SplitNalUnits(access_unit)) {
    if (!nal.empty() && NalTypeOf(nal) == type) return true;
  }
  return false;
}

bool HasIdr(std::span<const uint8_t> access_unit) { return HasNal(access_unit, kNalIdr); }

}  // namespace kr::agent::testing
