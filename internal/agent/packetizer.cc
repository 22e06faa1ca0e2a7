#include "internal/agent/packetizer.h"

#include <sodium.h>

#include <algorithm>

#include "internal/agent/h264.h"

namespace kr::agent {
namespace {

constexpr size_t kMaxPayload = kRtpMtu - kRtpHeaderSize;
constexpr size_t kFuHeaderSize = 2;  // FU indicator and FU header

uint32_t BigEndian32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

base::Result<std::unique_ptr<Packetizer>> Packetizer::Create() {
  if (sodium_init() < 0) return base::Status::Error("agent: no random source");
  uint8_t r[10];
  randombytes_buf(r, sizeof r);
  return std::unique_ptr<Packetizer>(
      new Packetizer(BigEndian32(r), static_cast<uint16_t>(r[8] << 8 | r[9]), BigEndian32(r + 4)));
}

std::vector<uint8_t> Packetizer::Header(bool marker, uint32_t timestamp) {
  const uint16_t seq = seq_++;
  return {0x80,  // version 2, no padding, no extension, no CSRC
          static_cast<uint8_t>((marker ? 0x80 : 0) | kH264PayloadType),
          static_cast<uint8_t>(seq >> 8),
          static_cast<uint8_t>(seq),
          static_cast<uint8_t>(timestamp >> 24),
          static_cast<uint8_t>(timestamp >> 16),
          static_cast<uint8_t>(timestamp >> 8),
          static_cast<uint8_t>(timestamp),
          static_cast<uint8_t>(ssrc_ >> 24),
          static_cast<uint8_t>(ssrc_ >> 16),
          static_cast<uint8_t>(ssrc_ >> 8),
          static_cast<uint8_t>(ssrc_)};
}

std::vector<std::vector<uint8_t>> Packetizer::Packetize(std::span<const uint8_t> access_unit,
                                                        uint32_t rtp_time) {
  const uint32_t timestamp = rtp_time + base_;  // wraps
  auto units = SplitNalUnits(access_unit);
  std::erase_if(units, [](auto nal) { return nal.empty(); });
  std::vector<std::vector<uint8_t>> packets;
  for (size_t u = 0; u < units.size(); u++) {
    const auto nal = units[u];
    const bool last_unit = u + 1 == units.size();
    if (nal.size() <= kMaxPayload) {
      auto p = Header(last_unit, timestamp);
      p.insert(p.end(), nal.begin(), nal.end());
      packets.push_back(std::move(p));
      continue;
    }
    // FU-A: the NAL header's F and NRI bits go into the indicator, its type into each fragment
    // header; the fragments carry the rest of the unit.
    const uint8_t indicator = (nal[0] & 0xE0) | kNalFuA;
    auto rest = nal.subspan(1);
    bool first = true;
    while (!rest.empty()) {
      const size_t n = std::min(rest.size(), kMaxPayload - kFuHeaderSize);
      const bool end = n == rest.size();
      auto p = Header(end && last_unit, timestamp);
      p.push_back(indicator);
      p.push_back(static_cast<uint8_t>((first ? 0x80 : 0) | (end ? 0x40 : 0) | NalTypeOf(nal)));
      p.insert(p.end(), rest.begin(), rest.begin() + n);
      packets.push_back(std::move(p));
      rest = rest.subspan(n);
      first = false;
    }
  }
  return packets;
}

}  // namespace kr::agent
