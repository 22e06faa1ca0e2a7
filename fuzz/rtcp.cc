// A compound RTCP packet from the master: the walk that routes it to tracks, and what the media
// layer reads from it (reception reports, key-frame requests).
#include <cstdint>
#include <span>

#include "internal/media/rtcp.h"
#include "internal/peerlink/rtcp.h"

using namespace kr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> compound(data, size);
  (void)media::ParseRTCP(compound);
  (void)peerlink::ReportedSources(compound);
  peerlink::RtcpWalker walker(compound);
  while (auto packet = walker.Next()) {
    (void)packet->MediaSsrc();
    (void)packet->Fci();
    (void)packet->ReportBlocks();
  }
  return 0;
}
