// A master's offer as the host reads it before GStreamer does: the check, the media sections and
// the formats the answer picks, the bundle rewrite and the message size limit.
#include <cstdint>
#include <string_view>

#include "internal/peerlink/offer.h"

using namespace kr;

namespace {

// The host's two codecs as its tracks announce them.
const peerlink::Codec kVideo{.kind = "video", .mime = "video/H264", .clock_rate = 90000,
                             .fmtp = "packetization-mode=1;profile-level-id=42e01f"};
const peerlink::Codec kAudio{.kind = "audio", .mime = "audio/opus", .clock_rate = 48000,
                             .channels = 2};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view sdp(reinterpret_cast<const char*>(data), size);
  (void)peerlink::CheckOffer(sdp);
  (void)peerlink::PeerMaxMessageSize(sdp);
  const std::string bundled = peerlink::OneBundleTransport(sdp);
  for (const peerlink::OfferedMedia& media : peerlink::ParseOfferedMedia(bundled)) {
    for (const peerlink::Codec& codec : {kVideo, kAudio}) {
      if (auto format = peerlink::PickFormat(media, codec)) {
        (void)peerlink::RetransmissionFormat(media, format->payload_type);
        (void)peerlink::FmtpValue(format->fmtp, "profile-level-id");
      }
    }
  }
  return 0;
}
