// What a master's offer proposes for media: for each media section ("m=" line) its kind, whether
// the master wants to receive on it, and its RTP formats. The host answers a track with the
// payload type that the offer gave the track's codec, so its packets are rewritten to that type.
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"
#include "internal/peerlink/track.h"

namespace kr::peerlink {

// One RTP format of a media section: "a=rtpmap:<pt> <encoding>/<clock>[/<channels>]" and its
// "a=fmtp:<pt> ..." line.
struct OfferedFormat {
  int payload_type = 0;
  std::string encoding;  // as written, for example "H264" or "opus"
  int clock_rate = 0;
  int channels = 0;  // 0 when the rtpmap gives none
  std::string fmtp;
  // "a=rtcp-fb:<pt> <feedback>" (or "a=rtcp-fb:* ...") values, for example "nack" or "nack pli".
  std::vector<std::string> feedback;

  bool operator==(const OfferedFormat&) const = default;
};

struct OfferedMedia {
  int index = 0;     // position among the offer's media sections
  std::string kind;  // "video", "audio", "application", ...
  // Port 0 without "a=bundle-only": the master declined the section.
  bool rejected = false;
  // False when the section is rejected or the master only sends or is inactive on it.
  bool receives = true;
  std::vector<OfferedFormat> formats;  // in the order of the m= line
};

// Checks an offer's SDP before GStreamer sees it: GStreamer's parser takes nearly any text, and
// what it then cannot use shows as a CRITICAL line, or as an answer without a transport whose
// gathering never ends. The text must be a session description ("v=0" first, then lines
// "<letter>=<value>", with the "o=", "s=" and "t=" lines) with at least one media section that
// the master did not reject. Fails with "peerlink: the offer is not a session description" or
// "peerlink: the offer has nothing to answer".
base::Status CheckOffer(std::string_view sdp);

// The media sections of an SDP text, in order. Formats without an rtpmap line are left out.
std::vector<OfferedMedia> ParseOfferedMedia(std::string_view sdp);

// The offered format that carries `codec`: same encoding name (any letter case), clock rate and
// channel count. For H.264 the format must use packetization mode 1 and a profile-level-id of the
// form 42xx1f; the codec's own profile-level-id is preferred, then Constrained Baseline, then any.
std::optional<OfferedFormat> PickFormat(const OfferedMedia& media, const Codec& codec);

// The master's retransmission format (RFC 4588: "rtx" with apt=<pt>) for the format `payload_type`
// of `media`, when the master also asks for retransmissions of that format with generic NACKs
// ("a=rtcp-fb:<pt> nack"). Resending the lost packet itself is not what a receiver expects; without
// an rtx format there is nothing to retransmit with.
std::optional<OfferedFormat> RetransmissionFormat(const OfferedMedia& media, int payload_type);

// The offer with every section of its BUNDLE group given the ICE credentials of the group's first
// section, and the other sections' candidates left out. A bundled connection uses the first
// section's transport only; an offerer may still give each section credentials of its own
// (aiortc does), which webrtcbin refuses. Offers without such a group come back unchanged.
std::string OneBundleTransport(std::string_view sdp);

// The largest data-channel message the author of `sdp` takes (RFC 8841): "a=max-message-size" of
// its first application section, 65536 when the offer gives none. No limit (0) or a larger one
// gives kMaxMessageSize: webrtcbin sends nothing larger than the size the host announces.
size_t PeerMaxMessageSize(std::string_view sdp);

// The value of `key` (any letter case) in format parameters such as
// "packetization-mode=1;profile-level-id=42e01f"; empty when absent.
std::string FmtpValue(std::string_view fmtp, std::string_view key);

}  // namespace kr::peerlink
