/*
 * Splits a compound RTCP packet into views of the caller's bytes and reads SSRCs out of them.
 * RtcpWalker::Next checks each header and length before it hands out a packet; the RtcpPacket
 * accessors then check type and body size, so a short body gives an empty result. ReportedSources
 * drives the walker and picks the accessor by packet type. Packet bodies are not copied, so the
 * compound bytes must outlive them.
 */
#include "internal/peerlink/rtcp.h"

#include <algorithm>

#include "internal/base/big_endian.h"

namespace kr::peerlink {

namespace {

constexpr size_t kHeaderSize = 4;
constexpr size_t kSenderInfoSize = 20;  // NTP and RTP time, packet and octet counts
constexpr size_t kFirEntrySize = 8;     // SSRC, sequence number, reserved

}  // namespace

bool RtcpPacket::IsFeedback() const {
  return type == kRtcpTransportFeedback || type == kRtcpPayloadFeedback;
}

std::optional<uint32_t> RtcpPacket::MediaSsrc() const {
  if (!IsFeedback() || body.size() < 8) return std::nullopt;
  return base::LoadU32(body.data() + 4);  // after the sender's SSRC
}

std::span<const uint8_t> RtcpPacket::Fci() const {
  if (!IsFeedback() || body.size() < 8) return {};
  return body.subspan(8);
}

std::span<const uint8_t> RtcpPacket::ReportBlocks() const {
  size_t first;  // after the sender's SSRC, and a sender report's sender info
  if (type == kRtcpReceiverReport) {
    first = 4;
  } else if (type == kRtcpSenderReport) {
    first = 4 + kSenderInfoSize;
  } else {
    return {};
  }
  if (body.size() < first) return {};
  // The header's count is only a claim, so the bytes held bound it too. Count 3 with a 52-byte
  // receiver report body gives min(3, (52 - 4) / 24) = 2 blocks.
  const size_t blocks = std::min<size_t>(count, (body.size() - first) / kRtcpReportBlockSize);
  return body.subspan(first, blocks * kRtcpReportBlockSize);
}

std::optional<RtcpPacket> RtcpWalker::Next() {
  if (rest_.size() < kHeaderSize || rest_[0] >> 6 != 2) return std::nullopt;
  // The length field counts 32-bit words without the header: 13 means 13 * 4 + 4 = 56 bytes. The
  // size is at least 4, so the walk always advances.
  const size_t size = size_t{base::LoadU16(rest_.data() + 2)} * 4 + kHeaderSize;
  // rest_ stays as it is, so later calls return none as well.
  if (size > rest_.size()) return std::nullopt;
  const RtcpPacket p{.type = rest_[1],
                     .count = static_cast<uint8_t>(rest_[0] & 0x1f),
                     .body = rest_.subspan(kHeaderSize, size - kHeaderSize)};
  rest_ = rest_.subspan(size);
  return p;
}

std::vector<uint32_t> ReportedSources(std::span<const uint8_t> compound) {
  std::vector<uint32_t> out;
  auto add = [&](uint32_t ssrc) {
    if (std::find(out.begin(), out.end(), ssrc) == out.end()) out.push_back(ssrc);
  };
  for (RtcpWalker walker(compound); auto p = walker.Next();) {
    switch (p->type) {
      case kRtcpSenderReport:
      case kRtcpReceiverReport: {
        const auto blocks = p->ReportBlocks();
        for (size_t at = 0; at < blocks.size(); at += kRtcpReportBlockSize) {
          add(base::LoadU32(blocks.data() + at));
        }
        break;
      }
      case kRtcpTransportFeedback:
      case kRtcpPayloadFeedback: {
        const auto media = p->MediaSsrc();
        if (!media) break;
        if (p->type == kRtcpPayloadFeedback && p->count == kRtcpFullIntraRequest) {
          const auto entries = p->Fci();
          // Sixteen bytes hold entries at 0 and 8; a trailing part of an entry is skipped.
          for (size_t at = 0; at + kFirEntrySize <= entries.size(); at += kFirEntrySize) {
            add(base::LoadU32(entries.data() + at));
          }
        } else {
          add(*media);
        }
        break;
      }
      default:
        break;
    }
  }
  return out;
}

}  // namespace kr::peerlink
