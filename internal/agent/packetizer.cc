/*
 * Cuts one H.264 access unit into RTP packets. Packetize splits it into NAL units, copies those
 * that fit behind a header and breaks larger ones into FU-A fragments, all under one timestamp.
 * Header takes the next number from seq_ on each call, so headers must be built in sending order
 * and none thrown away.
 */
#include "internal/agent/packetizer.h"

#include <algorithm>

#include "internal/agent/h264.h"
#include "internal/base/big_endian.h"
#include "internal/base/random.h"

namespace kr::agent {
namespace {

constexpr size_t kMaxPayload = kRtpMtu - kRtpHeaderSize;
constexpr size_t kFuHeaderSize = 2;  // FU indicator and FU header

}  // namespace

base::Result<std::unique_ptr<Packetizer>> Packetizer::Create() {
  // Bytes 0 to 3 become the SSRC, 4 to 7 the timestamp offset and 8 to 9 the first sequence
  // number, so the values share no random bytes.
  uint8_t r[10];
  if (!base::RandomBytes(r).ok()) return base::Status::Error("agent: no random source");
  return std::unique_ptr<Packetizer>(
      new Packetizer(base::LoadU32(r), base::LoadU16(r + 8), base::LoadU32(r + 4)));
}

std::vector<uint8_t> Packetizer::Header(bool marker, uint32_t timestamp) {
  uint8_t h[kRtpHeaderSize] = {0x80,  // version 2, no padding, no extension, no CSRC
                               static_cast<uint8_t>((marker ? 0x80 : 0) | kH264PayloadType)};
  // The 16-bit counter goes from 65535 to 0, as RTP expects.
  base::StoreU16(h + 2, seq_++);
  base::StoreU32(h + 4, timestamp);
  base::StoreU32(h + 8, ssrc_);
  return {h, h + sizeof h};
}

std::vector<std::vector<uint8_t>> Packetizer::Packetize(std::span<const uint8_t> access_unit,
                                                        uint32_t rtp_time) {
  const uint32_t timestamp = rtp_time + base_;  // wraps
  auto units = SplitNalUnits(access_unit);
  // Must come before the loop: an empty unit at the end would otherwise count as the last one, and
  // no packet would carry the marker.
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
      // A unit of 1189 bytes leaves 1188 after its header byte, sent as 1186 and 2. A unit that
      // gets here needs at least two fragments, so start and end bits never meet in one.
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
