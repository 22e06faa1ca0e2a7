// Sending tracks on webrtcbin: an appsrc per track on a sendonly transceiver, and the master's
// RTCP from the internal rtpbin session routed to the tracks it names.
#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include "internal/base/big_endian.h"
#include "internal/base/pipe.h"
#include "internal/peerlink/rtcp.h"
#include "internal/peerlink/webrtc.h"

namespace kr::peerlink {

namespace {

using StatePtr = std::shared_ptr<PeerConnection::State>;

// Packets queued in an appsrc that the pipeline has not taken yet; past this the oldest go, so a
// writer never waits and a stalled connection holds no more memory than this.
constexpr guint64 kMaxQueuedBytes = 4 * 1024 * 1024;

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// The caps of the track's RTP as the offer named the format. For H.264 only the parameters our
// stream is made for; everything else is left out (not set false) so that the answer keeps what
// the offer proposed. The profile-level-id names level 3.1, and a 1080p stream needs 4.0: the
// answer allows another level unless the offer itself forbids it.
Caps TrackCaps(const Codec& codec, const OfferedFormat& format, uint32_t ssrc) {
  GstCaps* caps = gst_caps_new_simple(
      "application/x-rtp", "media", G_TYPE_STRING, codec.kind.c_str(), "encoding-name",
      G_TYPE_STRING, Upper(format.encoding).c_str(), "clock-rate", G_TYPE_INT, format.clock_rate,
      "payload", G_TYPE_INT, format.payload_type, "ssrc", G_TYPE_UINT, ssrc, nullptr);
  if (format.channels > 0) {
    gst_caps_set_simple(caps, "encoding-params", G_TYPE_STRING,
                        std::to_string(format.channels).c_str(), nullptr);
  }
  if (Upper(format.encoding) == "H264") {
    for (const char* key : {"packetization-mode", "profile-level-id"}) {
      const std::string value = FmtpValue(format.fmtp, key);
      if (!value.empty()) gst_caps_set_simple(caps, key, G_TYPE_STRING, value.c_str(), nullptr);
    }
    if (FmtpValue(format.fmtp, "level-asymmetry-allowed").empty()) {
      gst_caps_set_simple(caps, "level-asymmetry-allowed", G_TYPE_STRING, "1", nullptr);
    }
  }
  return Caps(caps);
}

// What a bound track writes to: a copy of each packet with the negotiated payload type and the
// track's SSRC (producers come and go, each with an SSRC of its own), pushed into the appsrc
// without waiting.
Track::Sink MakeSink(const std::shared_ptr<Track>& track, GstElement* appsrc, int payload_type) {
  std::shared_ptr<GstElement> src = Hold(appsrc);
  const std::string id = track->codec().id;
  const uint32_t ssrc = track->ssrc();
  return [id, ssrc, src, payload_type](std::span<const uint8_t> packet) -> base::Status {
    if (packet.size() < 12) return base::Status::Error("peerlink: not an RTP packet");
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, packet.size(), nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    std::memcpy(map.data, packet.data(), packet.size());
    map.data[1] = static_cast<uint8_t>((map.data[1] & 0x80) | payload_type);
    base::StoreU32(map.data + 8, ssrc);
    gst_buffer_unmap(buffer, &map);
    const GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(src.get()), buffer);
    if (r == GST_FLOW_OK) return base::Status::OK();
    if (r == GST_FLOW_FLUSHING || r == GST_FLOW_EOS) return base::Status::Closed(base::kClosedPipe);
    return base::Status::Error("peerlink: track " + id + ": " + gst_flow_get_name(r));
  };
}

// The master's compound RTCP packets, from rtpbin's streaming thread.
void HandleRTCP(GObject*, GstBuffer* buffer, gpointer data) {
  PeerConnection::State& s = **static_cast<StatePtr*>(data);
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  std::string packet(reinterpret_cast<const char*>(map.data), map.size);
  gst_buffer_unmap(buffer, &map);
  const std::vector<uint32_t> sources =
      ReportedSources({reinterpret_cast<const uint8_t*>(packet.data()), packet.size()});
  std::vector<std::shared_ptr<Track>> tracks;
  {
    std::lock_guard lock(s.mu);
    tracks = s.tracks;
  }
  for (const std::shared_ptr<Track>& track : tracks) {
    if (std::find(sources.begin(), sources.end(), track->ssrc()) != sources.end()) {
      track->DeliverRTCP(packet);
    }
  }
}

// The section's attributes named `key`, last first: removing one leaves the rest in place.
std::vector<guint> AttributesNamed(const GstSDPMedia* media, std::string_view key) {
  std::vector<guint> found;
  for (guint i = gst_sdp_media_attributes_len(media); i-- > 0;) {
    if (key == gst_sdp_media_get_attribute(media, i)->key) found.push_back(i);
  }
  return found;
}

}  // namespace

base::Status PeerConnection::AddTrack(const std::shared_ptr<Track>& track) {
  {
    std::lock_guard lock(state_->mu);
    state_->tracks.push_back(track);  // closed with the connection, bound or not
  }
  const Codec& codec = track->codec();
  const auto media = std::find_if(offered_.begin(), offered_.end(), [&](const OfferedMedia& m) {
    return m.kind == codec.kind && m.receives &&
           std::none_of(taken_.begin(), taken_.end(),
                        [&](const Taken& t) { return t.index == m.index; });
  });
  if (media == offered_.end()) return base::Status::OK();
  const std::optional<OfferedFormat> format = PickFormat(*media, codec);
  if (!format) {
    return base::Status::Error("peerlink: the offer has no " +
                               codec.mime.substr(codec.mime.find('/') + 1) + " format we can send");
  }
  // webrtcbin answers the master's rtx format, and sends retransmissions on an SSRC of their own,
  // only for a transceiver that does NACK; the SSRC they repair must be in the caps.
  const bool retransmits = RetransmissionFormat(*media, format->payload_type).has_value();
  taken_.push_back({media->index, track});

  Caps caps = TrackCaps(codec, *format, track->ssrc());
  const Ref<GstElement> src = Hold(gst_element_factory_make("appsrc", nullptr));
  if (!src) return base::Status::Error("peerlink: add track: appsrc is not available");
  g_object_set(src.get(), "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "caps",
               caps.get(), "max-bytes", kMaxQueuedBytes, "leaky-type",
               GST_APP_LEAKY_TYPE_DOWNSTREAM, nullptr);
  gst_bin_add(GST_BIN(pipeline_.get()), src.get());
  // Naming the pad after the offered section lets webrtcbin give the transceiver that m-line.
  // The pad stays with webrtcbin, which releases it when it stops.
  const std::string name = "sink_" + std::to_string(media->index);
  const Ref<GstPad> sink = Adopt(gst_element_request_pad_simple(webrtc_, name.c_str()));
  if (!sink) return base::Status::Error("peerlink: add track: no webrtcbin pad");
  const Ref<GstPad> out = Adopt(gst_element_get_static_pad(src.get(), "src"));
  const GstPadLinkReturn linked = gst_pad_link(out.get(), sink.get());
  GstWebRTCRTPTransceiver* transceiver_object = nullptr;
  g_object_get(sink.get(), "transceiver", &transceiver_object, nullptr);
  const Ref<GstWebRTCRTPTransceiver> transceiver = Adopt(transceiver_object);
  if (linked != GST_PAD_LINK_OK || !transceiver) {
    return base::Status::Error("peerlink: add track: cannot link the track");
  }
  g_object_set(transceiver.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
               "codec-preferences", caps.get(), "do-nack", retransmits, nullptr);
  if (!gst_element_sync_state_with_parent(src.get())) {
    return base::Status::Error("peerlink: add track: cannot start the track");
  }
  track->Bind(MakeSink(track, src.get(), format->payload_type));
  return base::Status::OK();
}

// webrtcbin 1.22 names the SSRCs of what we send with IDs of its own, or not at all; without
// the stream and track IDs a master sees an unnamed stream, and without the SSRC an unsignalled
// one.
void PeerConnection::AnnounceTracks(GstSDPMessage* answer) {
  std::string cname;
  if (const Ref<GstElement> rtpbin = Adopt(gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin"))) {
    GstStructure* sdes = nullptr;
    g_object_get(rtpbin.get(), "sdes", &sdes, nullptr);
    const Structure owned(sdes);
    const char* value = sdes != nullptr ? gst_structure_get_string(sdes, "cname") : nullptr;
    if (value != nullptr) cname = value;
  }
  for (const Taken& t : taken_) {
    if (static_cast<guint>(t.index) >= gst_sdp_message_medias_len(answer)) continue;
    // The message is ours to change; only its accessor is const.
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(answer, t.index));
    const Codec& codec = t.track->codec();
    // The track's SSRC, then the one of its retransmissions that webrtcbin chose ("FID <ssrc>
    // <rtx ssrc>").
    std::vector<std::string> ssrcs = {std::to_string(t.track->ssrc())};
    if (const char* fid = gst_sdp_media_get_attribute_val(media, "ssrc-group");
        fid != nullptr && std::string_view(fid).starts_with("FID " + ssrcs[0] + " ")) {
      ssrcs.push_back(std::string(fid).substr(5 + ssrcs[0].size()));
    }
    for (guint i : AttributesNamed(media, "ssrc")) gst_sdp_media_remove_attribute(media, i);
    gst_sdp_media_add_attribute(media, "msid", (codec.stream_id + " " + codec.id).c_str());
    for (const std::string& ssrc : ssrcs) {
      if (!cname.empty())
        gst_sdp_media_add_attribute(media, "ssrc", (ssrc + " cname:" + cname).c_str());
      gst_sdp_media_add_attribute(media, "ssrc",
                                  (ssrc + " msid:" + codec.stream_id + " " + codec.id).c_str());
    }
  }
}

// webrtcbin claims the feedback that the offer proposes, transport-cc included. The host does
// without transport-wide feedback: its packets carry no transport-wide sequence numbers and its
// bitrate follows the loss in the receiver reports. Generic NACKs are answered only with
// retransmissions on an rtx stream; a section without one claims none.
void PeerConnection::LimitFeedback(GstSDPMessage* answer) {
  for (guint index = 0; index < gst_sdp_message_medias_len(answer); ++index) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(answer, index));
    const char* group = gst_sdp_media_get_attribute_val(media, "ssrc-group");
    const bool retransmits = group != nullptr && std::string_view(group).starts_with("FID ");
    for (guint i : AttributesNamed(media, "rtcp-fb")) {
      const char* text = gst_sdp_media_get_attribute(media, i)->value;
      std::string_view value = text != nullptr ? text : "";
      value.remove_prefix(std::min(value.find(' '), value.size()));
      if (value == " transport-cc" || (value == " nack" && !retransmits)) {
        gst_sdp_media_remove_attribute(media, i);
      }
    }
  }
}

void PeerConnection::ConnectRTCP() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->tracks.empty()) return;
  }
  const Ref<GstElement> rtpbin = Adopt(gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin"));
  if (!rtpbin) return;
  // Bundled or not, every RTP session of the connection has the index of an offered section.
  for (guint id = 0; id < offered_.size(); ++id) {
    GObject* session_object = nullptr;
    g_signal_emit_by_name(rtpbin.get(), "get-internal-session", id, &session_object);
    const Ref<GObject> session = Adopt(session_object);
    if (!session) continue;
    handlers_.push_back(
        Connect(session.get(), "on-receiving-rtcp", G_CALLBACK(HandleRTCP), state_));
  }
}

base::Status AddTrack(PeerConnection& pc, const std::shared_ptr<Track>& track) {
  return pc.AddTrack(track);
}

}  // namespace kr::peerlink
