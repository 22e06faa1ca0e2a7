/*
 * Feeds hand-written SDP text to the functions that read a master's offer and compares the results
 * with fixed expectations. ParseOfferedMedia turns the text into sections with their formats;
 * PickFormat and RetransmissionFormat then work on one such section, so a parsing change can show
 * up in their tests too. CheckOffer, PeerMaxMessageSize and OneBundleTransport take the raw text
 * instead. The tests share only the constant kOffer, and none depends on another having run.
 */
#include "internal/peerlink/offer.h"

#include <gtest/gtest.h>

#include "internal/peerlink/text_assembler.h"

namespace kr::peerlink {
namespace {

// Shaped like a browser's offer: several H.264 variants among other codecs, audio, data.
constexpr const char* kOffer =
    "v=0\r\n"
    "o=- 1 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1 2\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 102 104 106 108 127 39 0\r\n"
    "a=mid:0\r\n"
    "a=recvonly\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "a=rtpmap:104 H264/90000\r\n"
    "a=fmtp:104 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f\r\n"
    "a=rtpmap:106 H264/90000\r\n"
    "a=fmtp:106 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:108 H264/90000\r\n"
    "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f\r\n"
    "a=rtpmap:127 H264/90000\r\n"
    "a=fmtp:127 packetization-mode=1;profile-level-id=42C01F\r\n"
    "a=rtpmap:39 AV1/90000\r\n"
    "a=rtpmap:55 H264/90000\r\n"  // not on the m= line
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\n"
    "a=mid:1\r\n"
    "a=sendrecv\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "a=mid:2\r\n"
    "a=sctp-port:5000\r\n";

// The order must come from the m= line, whatever the order of the attributes. Two payload types
// drop out: 0, which has no rtpmap within the video section (the PCMU one belongs to audio), and
// 55, which has an rtpmap but is not on the m= line.
TEST(Offer, ParsesSectionsAndFormatsInTheOrderOfTheMediaLine) {
  const std::vector<OfferedMedia> media = ParseOfferedMedia(kOffer);
  ASSERT_EQ(media.size(), 3u);
  EXPECT_EQ(media[0].kind, "video");
  EXPECT_TRUE(media[0].receives);
  std::vector<int> pts;
  for (const OfferedFormat& f : media[0].formats) pts.push_back(f.payload_type);
  EXPECT_EQ(pts, (std::vector<int>{96, 102, 104, 106, 108, 127, 39}));
  // The fmtp line of 102 stands before its rtpmap, so the two have to be joined in either order.
  // An rtpmap without a channel part, as in H264/90000, gives 0 channels.
  EXPECT_EQ(
      media[0].formats[1],
      (OfferedFormat{102, "H264", 90000, 0,
                     "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f"}));
  EXPECT_EQ(media[1].kind, "audio");
  EXPECT_EQ(media[1].index, 1);
  EXPECT_EQ(media[1].formats[0],
            (OfferedFormat{111, "opus", 48000, 2, "minptime=10;useinbandfec=1"}));
  EXPECT_EQ(media[2].kind, "application");
  EXPECT_TRUE(media[2].formats.empty());
}

// The direction is the offerer's, so sendonly and inactive mean that the master takes nothing from
// us; no direction line counts as sendrecv. Port 0 rejects a section unless it is marked
// bundle-only, and then its direction decides again: recvonly receives, inactive does not, and
// neither is rejected.
TEST(Offer, DirectionAndRejection) {
  struct Case {
    const char* section;
    bool receives;
    bool rejected;
  };
  for (const Case& c : {
           Case{"m=video 9 RTP/SAVPF 96\r\na=sendrecv\r\n", true, false},
           Case{"m=video 9 RTP/SAVPF 96\r\na=recvonly\r\n", true, false},
           Case{"m=video 9 RTP/SAVPF 96\r\n", true, false},
           Case{"m=video 9 RTP/SAVPF 96\r\na=sendonly\r\n", false, false},
           Case{"m=video 9 RTP/SAVPF 96\r\na=inactive\r\n", false, false},
           Case{"m=video 0 RTP/SAVPF 96\r\n", false, true},
           Case{"m=video 0 RTP/SAVPF 96\r\na=bundle-only\r\na=recvonly\r\n", true, false},
           Case{"m=video 0 RTP/SAVPF 96\r\na=bundle-only\r\na=inactive\r\n", false, false},
       }) {
    const auto media = ParseOfferedMedia(std::string("v=0\n") + c.section);
    ASSERT_EQ(media.size(), 1u) << c.section;
    EXPECT_EQ(media[0].receives, c.receives) << c.section;
    EXPECT_EQ(media[0].rejected, c.rejected) << c.section;
  }
}

// What GStreamer is given; what it is not given is in the peer link's tests (bad offers refused
// at once, with nothing logged).
TEST(Offer, CheckPassesOffersWithSomethingToAnswer) {
  const std::string session = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  for (const std::string& sdp : {
           session + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n",
           // bundled into the first section, which the master keeps
           session + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nm=audio 0 UDP/TLS/RTP/SAVPF 111\r\n"
                     "a=bundle-only\r\n",
           // a declined section beside one that stands
           session + "m=video 0 UDP/TLS/RTP/SAVPF 96\r\nm=application 9 UDP/DTLS/SCTP x\r\n",
           // line feeds alone, and no final one
           std::string("v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\nm=application 9 UDP/DTLS/SCTP x"),
       }) {
    EXPECT_TRUE(CheckOffer(sdp).ok()) << sdp << CheckOffer(sdp).text();
  }
}

// No section has a direction line, so port and marker alone decide. The last one has port 0 and no
// marker of its own: a flag left over from the section before it would wrongly make it receive.
TEST(Offer, BundleOnlyHoldsForItsOwnSectionOnly) {
  const auto media = ParseOfferedMedia(
      "m=video 9 RTP/SAVPF 96\r\nm=audio 0 RTP/SAVPF 111\r\na=bundle-only\r\n"
      "m=audio 0 RTP/SAVPF 111\r\n");
  ASSERT_EQ(media.size(), 3u);
  EXPECT_TRUE(media[0].receives);
  EXPECT_TRUE(media[1].receives);
  EXPECT_FALSE(media[2].receives);
}

// By these cases a format needs packetization-mode 1 and a Baseline profile-level-id, with
// Constrained Baseline preferred even when listed later. In 42e01f, 42 is the profile, e0 the
// constraint flags and 1f the level; the flag that makes Baseline constrained is hex 40, set in
// both e0 and c0 but not in 00. Hence 4d and 64 fail on the profile, 42e028 on the level, and a
// missing or non-hex id fits nothing.
TEST(Offer, PicksTheH264FormatOurStreamFits) {
  const Codec video = Track::Video()->codec();
  struct Case {
    std::vector<const char*> fmtps;  // one H264/90000 format each, payload types 100, 101, ...
    int want;                        // -1: none fits
  };
  for (const Case& c : {
           Case{{"packetization-mode=1;profile-level-id=42001f",
                 "packetization-mode=1;profile-level-id=42e01f"},
                101},
           Case{{"packetization-mode=1;profile-level-id=42001f",
                 "profile-level-id=42c01f;packetization-mode=1"},
                101},  // Constrained Baseline before Baseline
           Case{{"packetization-mode=1;profile-level-id=42001f"}, 100},
           Case{{"packetization-mode=1;profile-level-id=42E01F"}, 100},
           Case{{"packetization-mode=0;profile-level-id=42e01f"}, -1},
           Case{{"profile-level-id=42e01f"}, -1},  // mode 0 by default
           Case{{"packetization-mode=1;profile-level-id=4d001f",
                 "packetization-mode=1;profile-level-id=640c1f"},
                -1},
           Case{{"packetization-mode=1;profile-level-id=42e028"}, -1},
           Case{{"packetization-mode=1"}, -1},
           Case{{"packetization-mode=1;profile-level-id=42zz1f"}, -1},
       }) {
    // Payload types count up from 100 in the order of fmtps: two entries give "m=video 9 RTP/SAVPF
    // 100 101", so a want of 101 means the second entry.
    std::string sdp = "v=0\r\nm=video 9 RTP/SAVPF";
    for (size_t i = 0; i < c.fmtps.size(); ++i) sdp += " " + std::to_string(100 + i);
    sdp += "\r\n";
    for (size_t i = 0; i < c.fmtps.size(); ++i) {
      const std::string pt = std::to_string(100 + i);
      sdp += "a=rtpmap:" + pt + " H264/90000\r\na=fmtp:" + pt + " " + c.fmtps[i] + "\r\n";
    }
    const auto media = ParseOfferedMedia(sdp);
    ASSERT_EQ(media.size(), 1u);
    const auto picked = PickFormat(media[0], video);
    EXPECT_EQ(picked ? picked->payload_type : -1, c.want) << sdp;
  }
  // In kOffer 102 is plain Baseline, 104 has mode 0 and 108 is another profile. 106 and 127 are
  // both Constrained Baseline with mode 1, and the one listed first is taken.
  EXPECT_EQ(PickFormat(ParseOfferedMedia(kOffer)[0], video)->payload_type, 106);
}

TEST(Offer, PicksOpusWithTwoChannels) {
  const Codec audio = Track::Audio()->codec();
  EXPECT_EQ(PickFormat(ParseOfferedMedia(kOffer)[1], audio)->payload_type, 111);
  // These miss on one channel, no channel count, a 16000 clock and another codec. The upper-case
  // OPUS after the loop shows that letter case is not what fails the first.
  for (const char* rtpmap : {"OPUS/48000/1", "opus/48000", "opus/16000/2", "G722/8000/2"}) {
    const auto media = ParseOfferedMedia(std::string("m=audio 9 RTP/SAVPF 109\r\na=rtpmap:109 ") +
                                         rtpmap + "\r\n");
    EXPECT_FALSE(PickFormat(media[0], audio).has_value()) << rtpmap;
  }
  const auto media = ParseOfferedMedia("m=audio 9 RTP/SAVPF 109\r\na=rtpmap:109 OPUS/48000/2\r\n");
  EXPECT_EQ(PickFormat(media[0], audio)->payload_type, 109);
}

// Two things are needed: plain nack feedback for the format, and an rtx format whose apt names its
// payload type. Feedback entries are compared whole, so "nack pli", which asks for a new picture,
// does not count as "nack": 108 has the rtx format 109 and still gets none.
TEST(Offer, RetransmissionsNeedNacksAndAnRtxFormatForTheSameFormat) {
  const std::vector<OfferedMedia> media = ParseOfferedMedia(
      "v=0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 106 107 108 109 110 112\r\n"
      "a=rtpmap:106 H264/90000\r\n"
      "a=rtcp-fb:106 nack\r\n"
      "a=rtcp-fb:106 nack pli\r\n"
      "a=rtpmap:107 rtx/90000\r\n"
      "a=fmtp:107 apt=106\r\n"
      "a=rtpmap:108 H264/90000\r\n"
      "a=rtcp-fb:108 nack pli\r\n"
      "a=rtpmap:109 rtx/90000\r\n"
      "a=fmtp:109 apt=108\r\n"
      "a=rtpmap:110 H264/90000\r\n"
      "a=rtcp-fb:110 nack\r\n"
      "a=rtpmap:112 H264/90000\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"
      "a=rtcp-fb:* nack\r\n"
      "a=rtpmap:96 H264/90000\r\n"
      "a=rtpmap:97 RTX/90000\r\n"
      "a=fmtp:97 apt=96\r\n");
  ASSERT_EQ(media.size(), 2u);
  EXPECT_EQ(media[0].formats[0].feedback, (std::vector<std::string>{"nack", "nack pli"}));
  const struct {
    size_t section;
    int payload_type;
    std::optional<int> rtx;
  } cases[] = {
      {0, 106, 107},           // nack and rtx
      {0, 108, std::nullopt},  // rtx, but only picture requests
      {0, 110, std::nullopt},  // nack without rtx
      {0, 112, std::nullopt},  // neither
      {0, 107, std::nullopt},  // the rtx format itself
      {1, 96, 97},             // nack for every format; rtx in any letter case
  };
  for (const auto& c : cases) {
    const std::optional<OfferedFormat> rtx = RetransmissionFormat(media[c.section], c.payload_type);
    EXPECT_EQ(rtx ? std::optional(rtx->payload_type) : std::nullopt, c.rtx) << c.payload_type;
  }
}

// Names match in any letter case, and blanks around names and values are dropped. A parameter
// without a value and an absent one both give an empty string, so a caller cannot tell them apart.
TEST(Offer, FormatParameters) {
  EXPECT_EQ(FmtpValue("packetization-mode=1; Profile-Level-Id = 42e01f", "profile-level-id"),
            "42e01f");
  EXPECT_EQ(FmtpValue("a=1;b=2", "b"), "2");
  EXPECT_EQ(FmtpValue("a=1;b", "b"), "");
  EXPECT_EQ(FmtpValue("", "a"), "");
}

// Without a readable number in the first application section the answer is 65536. Zero means no
// limit and, like anything too large, comes out as kMaxMessageSize, the size our own answers
// announce. 99999999999 fits 64 bits but not 32, and the longer number fits neither, so overflow
// must end at the cap rather than wrap or fall back to the default.
TEST(Offer, TheLargestMessageTheMasterTakes) {
  const std::string data = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  const struct {
    const char* name;
    std::string sdp;
    size_t want;
  } cases[] = {
      {"none given: the default", kOffer, 65536},
      {"a browser's", data + "a=max-message-size:262144\r\n", 262144},
      {"no limit", data + "a=max-message-size:0\r\n", kMaxMessageSize},
      {"more than the host announces", data + "a=max-message-size:99999999999\r\n",
       kMaxMessageSize},
      {"beyond any number", data + "a=max-message-size:999999999999999999999999\r\n",
       kMaxMessageSize},
      {"not a number", data + "a=max-message-size:lots\r\n", 65536},
      {"in another section", "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=max-message-size:1000\r\n" + data,
       65536},
      {"only the first application section counts",
       data + "a=max-message-size:1000\r\n" + data + "a=max-message-size:2000\r\n", 1000},
  };
  for (const auto& c : cases) EXPECT_EQ(PeerMaxMessageSize(c.sdp), c.want) << c.name;
}

TEST(OneBundleTransport, BundledSectionsTakeTheFirstSectionsCredentials) {
  // What aiortc offers: one BUNDLE group, credentials and candidates per section.
  const std::string offer =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 97\r\na=mid:0\r\na=ice-ufrag:AAAA\r\na=ice-pwd:pa\r\n"
      "a=candidate:1 1 udp 1 127.0.0.1 5000 typ host\r\na=end-of-candidates\r\n"
      "m=application 9 DTLS/SCTP 5000\r\na=mid:1\r\na=ice-ufrag:BBBB\r\na=ice-pwd:pb\r\n"
      "a=candidate:2 1 udp 1 127.0.0.1 6000 typ host\r\na=end-of-candidates\r\n"
      "a=sctpmap:5000 webrtc-datachannel 65535\r\n";
  // The second section loses its own BBBB credentials, candidate and end-of-candidates, and gets
  // the ufrag and password of the first right after its m= line. The first section's candidate is
  // not copied, and the other lines keep their order.
  const std::string want =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 97\r\na=mid:0\r\na=ice-ufrag:AAAA\r\na=ice-pwd:pa\r\n"
      "a=candidate:1 1 udp 1 127.0.0.1 5000 typ host\r\na=end-of-candidates\r\n"
      "m=application 9 DTLS/SCTP 5000\r\na=ice-ufrag:AAAA\r\na=ice-pwd:pa\r\na=mid:1\r\n"
      "a=sctpmap:5000 webrtc-datachannel 65535\r\n";
  EXPECT_EQ(OneBundleTransport(offer), want);
  // Rewriting a second time must change nothing more, so text already in this form passes through.
  EXPECT_EQ(OneBundleTransport(want), want);
}

TEST(OneBundleTransport, OffersWithoutABundleGroupStayAsTheyAre) {
  // The second case does name a group, but of a single section without credentials, so there is
  // nothing to copy.
  for (const std::string& offer : {
           std::string("v=0\r\nm=video 9 RTP/AVP 96\r\na=mid:0\r\na=ice-ufrag:A\r\n"),
           std::string("v=0\r\na=group:BUNDLE 0\r\nm=video 9 RTP/AVP 96\r\na=mid:0\r\n"),
           std::string("not sdp at all"),
       }) {
    EXPECT_EQ(OneBundleTransport(offer), offer);
  }
}

}  // namespace
}  // namespace kr::peerlink
