// An RTP packet as the forwarder reads and rewrites it in place.
#include <cstdint>
#include <vector>

#include "internal/media/rtp.h"

using namespace kr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> packet(data, data + size);
  media::RtpHeader h;
  if (!media::ParseRtp(packet, h)) return 0;
  // What ParseRtp accepted lies within the packet.
  if (h.header_size + h.payload_size + h.padding_size != packet.size()) __builtin_trap();
  media::SetRtpSequence(packet, static_cast<uint16_t>(h.sequence + 1));
  media::SetRtpTimestamp(packet, h.timestamp + 3000);
  return 0;
}
