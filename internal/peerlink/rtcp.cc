#include "internal/peerlink/rtcp.h"

#include <algorithm>

#include "internal/base/big_endian.h"

namespace kr::peerlink {

namespace {

constexpr uint8_t kSenderReport = 200;
constexpr uint8_t kReceiverReport = 201;
constexpr uint8_t kTransportFeedback = 205;
constexpr uint8_t kPayloadFeedback = 206;
constexpr uint8_t kFullIntraRequest = 4;  // feedback message type of a payload-specific FIR

uint32_t Word(std::span<const uint8_t> b, size_t at) { return base::LoadU32(b.data() + at); }

}  // namespace

std::vector<uint32_t> ReportedSources(std::span<const uint8_t> compound) {
  std::vector<uint32_t> out;
  auto add = [&](uint32_t ssrc) {
    if (std::find(out.begin(), out.end(), ssrc) == out.end()) out.push_back(ssrc);
  };
  size_t off = 0;
  while (off + 4 <= compound.size()) {
    if (compound[off] >> 6 != 2) break;
    const size_t len = size_t{base::LoadU16(compound.data() + off + 2)} * 4 + 4;
    if (off + len > compound.size()) break;
    std::span<const uint8_t> p = compound.subspan(off, len);
    const unsigned count = p[0] & 0x1f;  // report count, or feedback message type
    switch (p[1]) {
      case kSenderReport:
      case kReceiverReport: {
        const size_t first = p[1] == kSenderReport ? 28 : 8;
        for (size_t at = first, i = 0; i < count && at + 24 <= len; ++i, at += 24) add(Word(p, at));
        break;
      }
      case kTransportFeedback:
      case kPayloadFeedback:
        if (len < 12) break;
        if (p[1] == kPayloadFeedback && count == kFullIntraRequest) {
          for (size_t at = 12; at + 8 <= len; at += 8) add(Word(p, at));
        } else {
          add(Word(p, 8));
        }
        break;
      default:
        break;
    }
    off += len;
  }
  return out;
}

}  // namespace kr::peerlink
