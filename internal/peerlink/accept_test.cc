// Accept against a master on a second webrtcbin, through the real broker on loopback. Runs inside
// a private network namespace (see CMakeLists.txt): loopback is the only interface, so nothing can
// leave the machine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/big_endian.h"
#include "internal/peerlink/rtcp.h"
#include "internal/peerlink/testing/link_fixture.h"

namespace kr::peerlink {
namespace {

class AcceptTest : public LinkTest {};

TEST_F(AcceptTest, SignedOfferOpensControlAndMessagesFlowBothWays) {
  TestMaster master({.labels = {"control"}});
  const brokerclient::Signal offer = SendOffer("s1", master.Offer());

  std::optional<base::Result<std::unique_ptr<Session>>> result;
  std::jthread host([&] { result.emplace(AcceptSignal(offer, HostOptions())); });
  const Payload answer = NextAnswer();
  EXPECT_EQ(answer.kind, "answer");
  EXPECT_EQ(answer.session, "s1");
  // Non-trickle: every candidate travels in the answer.
  EXPECT_NE(answer.sdp.find("a=candidate:"), std::string::npos) << answer.sdp;
  EXPECT_NE(answer.sdp.find(" 127.0.0.1 "), std::string::npos) << answer.sdp;
  EXPECT_TRUE(
      identity::Verify(host_id_.public_key, SignedSDP("answer", "s1", answer.sdp), answer.sig));
  master.ApplyAnswer(answer.sdp);
  master.WaitControlOpen();
  host.join();
  ASSERT_TRUE(result->ok()) << result->status().text();
  Session& session = ***result;
  EXPECT_EQ(session.ID(), "s1");
  EXPECT_EQ(session.Peer(), master_->DeviceID());
  EXPECT_EQ(session.Control().Label(), "control");

  base::Chan<std::string> received(4);
  session.Control().OnMessage([&](std::string m) { received.TrySend(std::move(m)); });
  master.Send(R"({"t":"hello"})");
  EXPECT_EQ(*received.Recv(kBg), R"({"t":"hello"})");
  ASSERT_TRUE(session.Control().Send(R"({"t":"info"})").ok());
  EXPECT_EQ(master.NextMessage(), R"({"t":"info"})");

  EXPECT_TRUE(std::regex_match(session.Route(),
                               std::regex(R"(host 127\.0\.0\.1:\d+ ↔ host 127\.0\.0\.1:\d+)")))
      << session.Route();
  session.Close();
}

TEST_F(AcceptTest, OtherChannelsGoToTheCallerAndAnUnsignedOfferPassesWithoutAPeerKey) {
  TestMaster master({.labels = {"files", "control"}});
  const brokerclient::Signal offer = SendOffer("s2", master.Offer(), /*signed_offer=*/false);

  base::Chan<std::shared_ptr<DataChannel>> others(4);
  Options options = HostOptions();
  options.peer_key.clear();
  options.on_data_channel = [&](std::shared_ptr<DataChannel> c) { others.TrySend(std::move(c)); };
  std::optional<base::Result<std::unique_ptr<Session>>> result;
  std::jthread host([&] { result.emplace(AcceptSignal(offer, options)); });
  master.ApplyAnswer(NextAnswer().sdp);
  master.WaitControlOpen();
  host.join();
  ASSERT_TRUE(result->ok()) << result->status().text();
  EXPECT_EQ((**result)->Control().Label(), "control");
  // Both channels open on the same association; "files" may reach the host on either side of
  // "control".
  auto files = others.Recv(kBg);
  ASSERT_TRUE(files.ok());
  EXPECT_EQ((*files)->Label(), "files");
}

TEST_F(AcceptTest, BadSignaturesAreRefusedBeforeAnyWebRTCWork) {
  // The SDP is not even a session description: any WebRTC work would fail differently.
  const std::string sdp = "not an SDP";
  const std::string key = master_id_.public_key;
  auto with_sig = [&](std::string sig) {
    Payload p{.kind = "offer", .session = "s3", .sdp = sdp, .sig = std::move(sig)};
    return base::EncodeJSON(EncodePayload(p));
  };
  const std::string good = master_id_.Sign(SignedSDP("offer", "s3", sdp));
  const std::string forged = good.substr(0, 63) + static_cast<char>(good[63] ^ 1);
  for (const std::string& payload : {
           with_sig(""),                                               // missing
           with_sig(good.substr(0, 32)),                               // not 64 bytes
           with_sig(forged),                                           // does not verify
           with_sig(master_id_.Sign(SignedSDP("offer", "s4", sdp))),   // other session
           with_sig(master_id_.Sign(SignedSDP("answer", "s3", sdp))),  // other kind
           with_sig(host_id_.Sign(SignedSDP("offer", "s3", sdp))),     // other key
       }) {
    auto r = Accept(kBg, *host_, master_->DeviceID(), master_id_.PublicKeyString(), payload,
                    HostOptions());
    ASSERT_FALSE(r.ok()) << payload;
    EXPECT_EQ(r.status().text(), "peerlink: bad SDP signature") << payload;
  }
  ExpectNothingSent();
}

TEST_F(AcceptTest, WhatIsNotAnOfferIsRefused) {
  for (const char* payload :
       {"not json", "[]", R"({"kind":"answer","session":"s","sdp":"v=0"})",
        R"({"kind":"offer","session":"","sdp":"v=0"})", R"({"kind":"offer","sdp":"v=0"})"}) {
    auto r = Accept(kBg, *host_, master_->DeviceID(), master_id_.PublicKeyString(), payload,
                    HostOptions());
    ASSERT_FALSE(r.ok()) << payload;
    EXPECT_EQ(r.status().text(), "peerlink: not an offer") << payload;
  }
  ExpectNothingSent();
}

// What GLib logs at WARNING and above (GStreamer's CRITICAL lines among it) while it lives.
class GLibWarnings {
 public:
  GLibWarnings() : old_(g_log_set_default_handler(Note, this)) {}
  ~GLibWarnings() { g_log_set_default_handler(old_, nullptr); }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  static void Note(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer p) {
    auto* self = static_cast<GLibWarnings*>(p);
    if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) == 0) {
      return self->old_(domain, level, message, nullptr);
    }
    std::lock_guard lock(self->mu_);
    self->lines_.push_back(std::string(domain != nullptr ? domain : "") + ": " + message);
  }

  GLogFunc old_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(AcceptTest, OffersWithNothingToAnswerAreRefusedAtOnce) {
  TestMaster master({.labels = {"control"}});
  const std::string offer = master.Offer();
  const std::string session = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  const std::string not_sdp = "peerlink: the offer is not a session description";
  const std::string nothing = "peerlink: the offer has nothing to answer";
  std::string declined = offer;
  declined.replace(declined.find("m=application 9 "), 16, "m=application 0 ");
  const struct {
    std::string sdp;
    std::string error;
  } cases[] = {
      {"", not_sdp},
      {"v=0", not_sdp},
      {"not an SDP", not_sdp},
      {"v=1\r\n" + session.substr(5), not_sdp},
      {session + "a line of no kind\r\n", not_sdp},
      {"o=- 1 1 IN IP4 0.0.0.0\r\nv=0\r\ns=-\r\nt=0 0\r\n", not_sdp},
      {"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\nt=0 0\r\nm=application 9 UDP/DTLS/SCTP x\r\n", not_sdp},
      {session, nothing},
      {offer.substr(0, offer.find("m=")), nothing},  // the master's session lines alone
      {declined, nothing},
      {session + "m=video 0 UDP/TLS/RTP/SAVPF 96\r\nm=audio 0 UDP/TLS/RTP/SAVPF 111\r\n", nothing},
  };
  base::FakeClock clock;  // never moves: a wait would last until the test's patience runs out
  Options options = HostOptions();
  options.peer_key.clear();  // unsigned: every SDP reaches the check
  options.clock = &clock;
  GLibWarnings warnings;
  for (const auto& c : cases) {
    const Payload p{.kind = "offer", .session = "s", .sdp = c.sdp};
    auto r = Accept(patience_, *host_, master_->DeviceID(), master_id_.PublicKeyString(),
                    base::EncodeJSON(EncodePayload(p)), options);
    EXPECT_EQ(r.status().text(), c.error) << c.sdp;
  }
  EXPECT_TRUE(warnings.Lines().empty()) << ::testing::PrintToString(warnings.Lines());
  ExpectNothingSent();
}

TEST_F(AcceptTest, AHostWithoutAUsableInterfaceRefusesAtOnce) {
  // Loopback is the only interface here, and the host leaves it out.
  TestMaster master({.labels = {"control"}});
  const brokerclient::Signal offer = SendOffer("s", master.Offer());
  base::FakeClock clock;  // never moves
  Options options = HostOptions();
  options.include_loopback = false;
  options.clock = &clock;
  auto r = Accept(patience_, *host_, offer.from, offer.from_key, offer.payload, options);
  EXPECT_EQ(r.status().text(), "peerlink: no usable network interface");
  ExpectNothingSent();
}

// A STUN server of the smallest kind on 127.0.0.1 that reports the port of every Binding request
// it receives. One that answers gives the sender the address it came from.
class STUNServer {
 public:
  explicit STUNServer(bool answers) : answers_(answers), fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    addr_.sin_family = AF_INET;
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr_;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr_), len), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len), 0);
    thread_ = std::jthread([this] { Serve(); });
  }
  ~STUNServer() {
    stop_.store(true);
    // An empty datagram wakes the reading thread.
    const int waker = socket(AF_INET, SOCK_DGRAM, 0);
    sendto(waker, "", 0, 0, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_);
    close(waker);
    thread_.join();
    close(fd_);
  }

  std::string URL() const { return "stun:127.0.0.1:" + std::to_string(ntohs(addr_.sin_port)); }
  base::Chan<int>& Requests() { return requests_; }  // the port each came from

 private:
  void Serve() {
    for (;;) {
      uint8_t m[1500];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, m, sizeof m, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (stop_.load()) return;
      if (n < 20 || m[0] != 0x00 || m[1] != 0x01) continue;
      requests_.TrySend(ntohs(from.sin_port));
      if (!answers_) continue;
      // Success, the request's cookie and transaction, and XOR-MAPPED-ADDRESS.
      uint8_t r[32] = {0x01, 0x01, 0x00, 12};
      std::memcpy(r + 4, m + 4, 16);
      uint8_t* attribute = r + 20;
      base::StoreU16(attribute, 0x0020);
      base::StoreU16(attribute + 2, 8);
      base::StoreU16(attribute + 4, 0x0001);  // IPv4
      base::StoreU16(attribute + 6, ntohs(from.sin_port) ^ 0x2112);
      base::StoreU32(attribute + 8, ntohl(from.sin_addr.s_addr) ^ 0x2112A442);
      sendto(fd_, r, sizeof r, 0, reinterpret_cast<const sockaddr*>(&from), len);
    }
  }

  const bool answers_;
  const int fd_;
  sockaddr_in addr_{};
  std::atomic<bool> stop_{false};
  base::Chan<int> requests_{64};
  std::jthread thread_;
};

// The broker names two STUN servers; the first never answers.
class STUNTest : public LinkTest {
 protected:
  STUNTest() { stun_urls_ = {silent_.URL(), answering_.URL()}; }

  STUNServer silent_{false};
  STUNServer answering_{true};
};

TEST_F(STUNTest, EveryServerIsAskedAndTheFirstToAnswerServesTheConnection) {
  TestMaster master({.labels = {"control"}});
  std::string answer;
  std::unique_ptr<Session> session = Connect(master, HostOptions(), &answer);
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(silent_.Requests().Recv(patience_).ok());
  // libnice asks from the sockets of its host candidates, which the answer lists.
  for (;;) {
    auto port = answering_.Requests().Recv(patience_);
    ASSERT_TRUE(port.ok()) << "the connection never asked the server that answers";
    if (answer.find(" 127.0.0.1 " + std::to_string(*port) + " typ host") != std::string::npos) {
      break;
    }
  }
}

TEST_F(AcceptTest, AMasterThatNeverOpensControlRunsIntoTheSetUpLimit) {
  TestMaster master({.labels = {"files"}});
  const brokerclient::Signal offer = SendOffer("s5", master.Offer());
  base::FakeClock clock;
  Options options = HostOptions();
  options.clock = &clock;  // the default limit of 30 seconds, on a clock the test moves
  base::Chan<std::shared_ptr<DataChannel>> others(4);
  options.on_data_channel = [&](std::shared_ptr<DataChannel> c) { others.TrySend(std::move(c)); };

  std::optional<base::Result<std::unique_ptr<Session>>> result;
  std::jthread host([&] { result.emplace(AcceptSignal(offer, options)); });
  master.ApplyAnswer(NextAnswer().sdp);
  // "files" is open at the host: the connection stands and Accept waits for "control".
  ASSERT_TRUE(others.Recv(kBg).ok());
  clock.Advance(std::chrono::seconds(30));
  host.join();
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->status().text(),
            "peerlink: connection not established: context deadline exceeded");
}

constexpr uint32_t kVideoSsrc = 0x5c4ee17;
constexpr uint32_t kAudioSsrc = 0xa0d10;

// An RTP packet as the media forwarder writes it: payload type 96, whatever the answer says.
std::vector<uint8_t> RtpPacket(uint16_t seq, uint32_t ssrc, uint32_t timestamp = 0) {
  std::vector<uint8_t> p(160, 0);
  p[0] = 0x80;
  p[1] = 0x80 | 96;
  base::StoreU16(&p[2], seq);
  base::StoreU32(&p[4], timestamp);
  base::StoreU32(&p[8], ssrc);
  p[12] = 0x65;  // an IDR slice
  return p;
}

// A producer at work: writes packets to the track every few milliseconds until destroyed.
class Writer {
 public:
  Writer(std::shared_ptr<Track> track, uint32_t ssrc, uint16_t first_seq = 0)
      : thread_([this, track = std::move(track), ssrc, first_seq] {
          // Timestamps keep to the time they are sent in, as a live source's do: a receiver
          // that asks for packets late by their timestamps asks for none in vain.
          const base::Time start = base::RealClock().Now();
          for (uint16_t seq = first_seq; !ctx_.Done(); ++seq) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
                base::RealClock().Since(start));
            (void)track->Write(
                RtpPacket(seq, ssrc, static_cast<uint32_t>(elapsed.count() * 9 / 100)));
            (void)base::SleepFor(ctx_, base::RealClock(), std::chrono::milliseconds(5));
          }
        }) {}
  ~Writer() {
    stop_();
    thread_.join();
  }

 private:
  std::pair<base::Context, base::CancelFunc> pair_ = base::WithCancel(kBg);
  base::Context ctx_ = pair_.first;
  base::CancelFunc stop_ = pair_.second;
  std::thread thread_;
};

// True when the compound RTCP packet holds a picture loss indication or a full intra request.
bool AsksForAPicture(const std::string& compound) {
  for (size_t off = 0; off + 4 <= compound.size();) {
    const auto* p = reinterpret_cast<const uint8_t*>(compound.data() + off);
    if (p[1] == 206 && ((p[0] & 0x1f) == 1 || (p[0] & 0x1f) == 4)) return true;
    off += size_t{base::LoadU16(p + 2)} * 4 + 4;
  }
  return false;
}

std::vector<uint32_t> Sources(const std::string& compound) {
  return ReportedSources({reinterpret_cast<const uint8_t*>(compound.data()), compound.size()});
}

TEST_F(AcceptTest, AVideoTrackIsOneStreamOnTheOfferedPayloadTypeAndHearsPictureRequests) {
  TestMaster master({.labels = {"control"}, .video = kH264Caps});
  auto video = Track::Video();
  auto audio = Track::Audio();
  std::unique_ptr<Session> session = Connect(master, WithTracks({video, audio}));
  ASSERT_NE(session, nullptr);
  // The offer has no audio: that track stays unbound and drops what it is given.
  EXPECT_EQ(audio->Write(RtpPacket(1, kAudioSsrc)).code(), base::Status::Code::kClosed);

  // A producer, then its successor with an SSRC of its own (its sequence numbers told apart
  // here): the master sees one stream all along.
  const std::pair<uint32_t, uint16_t> producers[] = {{kVideoSsrc, 0}, {kVideoSsrc + 1, 30000}};
  std::optional<uint32_t> ssrc;
  for (const auto& [producer_ssrc, first_seq] : producers) {
    Writer writer(video, producer_ssrc, first_seq);
    for (int seen = 0; seen < 10;) {
      auto p = master.Packets().Recv(patience_);
      ASSERT_TRUE(p.ok()) << p.status().text();
      EXPECT_EQ(p->payload_type, 102);
      if (!ssrc) ssrc = p->ssrc;
      ASSERT_EQ(p->ssrc, *ssrc);
      if (p->seq >= first_seq) ++seen;
    }
  }
  Writer writer(video, kVideoSsrc + 2);
  master.RequestPicture();
  // The master's reports about the stream reach the track; the request comes with one of them.
  for (;;) {
    auto rtcp = video->ReadRTCP(patience_);
    ASSERT_TRUE(rtcp.ok()) << rtcp.status().text();
    const std::vector<uint32_t> sources = Sources(*rtcp);
    EXPECT_NE(std::find(sources.begin(), sources.end(), *ssrc), sources.end());
    if (AsksForAPicture(*rtcp)) break;
  }

  session->Close();  // closes the tracks
  EXPECT_EQ(video->Write(RtpPacket(1, kVideoSsrc)).code(), base::Status::Code::kClosed);
  base::Status end;
  while ((end = video->ReadRTCP(patience_).status()).ok()) {
  }
  EXPECT_EQ(end.code(), base::Status::Code::kClosed);
  EXPECT_EQ(audio->ReadRTCP(patience_).status().code(), base::Status::Code::kClosed);
}

TEST_F(AcceptTest, TheAnswerNamesTheVideoAndAllowsALevelAboveTheOfferedOne) {
  // The offer's H.264 format gives no level-asymmetry-allowed.
  TestMaster master({.labels = {"control"}, .video = kH264Caps});
  auto video = Track::Video();
  std::string answer;
  std::unique_ptr<Session> session = Connect(master, WithTracks({video}), &answer);
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(std::regex_search(answer, std::regex("a=fmtp:102 [^\r]*level-asymmetry-allowed=1")))
      << answer;
  EXPECT_NE(answer.find("a=msid:kestavine-remote screen\r\n"), std::string::npos) << answer;
  const std::string ssrc = "a=ssrc:" + std::to_string(video->ssrc());
  EXPECT_NE(answer.find(ssrc + " cname:"), std::string::npos) << answer;
  EXPECT_NE(answer.find(ssrc + " msid:kestavine-remote screen\r\n"), std::string::npos) << answer;
  // The master takes the stream so announced.
  Writer writer(video, kVideoSsrc);
  auto p = master.Packets().Recv(patience_);
  ASSERT_TRUE(p.ok()) << p.status().text();
  EXPECT_EQ(p->ssrc, video->ssrc());
}

// How many times `text` occurs in `s`.
size_t Occurrences(const std::string& s, const std::string& text) {
  size_t n = 0;
  for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
  return n;
}

// The rtx payload type and SSRC that the answer gives the video's retransmissions.
struct Retransmissions {
  int payload_type;
  uint32_t ssrc;
};
std::optional<Retransmissions> AnsweredRetransmissions(const std::string& answer, uint32_t ssrc) {
  std::smatch pt, fid;
  if (!std::regex_search(answer, pt,
                         std::regex("a=rtpmap:(\\d+) rtx/90000\r\na=fmtp:\\1 apt=102\r\n")) ||
      !std::regex_search(answer, fid,
                         std::regex("a=ssrc-group:FID " + std::to_string(ssrc) + " (\\d+)\r\n"))) {
    return std::nullopt;
  }
  return Retransmissions{std::stoi(pt[1]), static_cast<uint32_t>(std::stoul(fid[1]))};
}

TEST_F(AcceptTest, TheAnswerClaimsNacksOnlyWithAnRtxStreamAndNoTransportWideFeedback) {
  const struct {
    const char* name;
    MasterConfig master;
    bool retransmits;
  } cases[] = {
      {"nack and rtx", {.labels = {"control"}, .video = kH264Caps, .nack = true}, true},
      {"nack without rtx",
       {.labels = {"control"}, .video = std::string(kH264Caps) + ",rtcp-fb-nack=(boolean)true"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestMaster master(c.master);
    auto video = Track::Video();
    std::string answer;
    std::unique_ptr<Session> session = Connect(master, WithTracks({video}), &answer);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(answer.find("transport-cc"), std::string::npos) << answer;
    EXPECT_NE(answer.find("a=rtcp-fb:102 nack pli\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("a=rtcp-fb:102 nack\r\n") != std::string::npos, c.retransmits) << answer;
    const std::optional<Retransmissions> rtx = AnsweredRetransmissions(answer, video->ssrc());
    ASSERT_EQ(rtx.has_value(), c.retransmits) << answer;
    // Each SSRC is named once, as the video's.
    std::vector<uint32_t> ssrcs = {video->ssrc()};
    if (rtx) ssrcs.push_back(rtx->ssrc);
    EXPECT_EQ(Occurrences(answer, "a=ssrc:"), 2 * ssrcs.size()) << answer;
    for (uint32_t ssrc : ssrcs) {
      const std::string line = "a=ssrc:" + std::to_string(ssrc);
      EXPECT_EQ(Occurrences(answer, line + " cname:"), 1u) << answer;
      EXPECT_EQ(Occurrences(answer, line + " msid:kestavine-remote screen\r\n"), 1u) << answer;
    }
    session->Close();
  }
}

TEST_F(AcceptTest, LostVideoPacketsComeAgainOnTheRetransmissionStream) {
  TestMaster master({.labels = {"control"}, .video = kH264Caps, .nack = true});
  auto video = Track::Video();
  std::string answer;
  std::unique_ptr<Session> session = Connect(master, WithTracks({video}), &answer);
  ASSERT_NE(session, nullptr);
  const std::optional<Retransmissions> rtx = AnsweredRetransmissions(answer, video->ssrc());
  ASSERT_TRUE(rtx) << answer;

  // Every 25th packet from the 55th on is lost once on the way: ten in all.
  std::set<uint16_t> lost;
  for (uint16_t seq = 55; seq < 300; seq += 25) lost.insert(seq);
  master.Lose(video->ssrc(), [lost](uint16_t seq) { return lost.contains(seq); });
  base::Chan<Received>& arrivals = master.Arrivals();
  Writer writer(video, kVideoSsrc);
  // Each comes again as a retransmission (RFC 4588) that carries its sequence number...
  std::set<uint16_t> missing = lost;
  while (!missing.empty()) {
    auto p = arrivals.Recv(patience_);
    ASSERT_TRUE(p.ok()) << missing.size() << " lost packets not sent again";
    if (p->ssrc == video->ssrc()) {
      EXPECT_EQ(p->payload_type, 102);
      continue;
    }
    EXPECT_EQ(p->ssrc, rtx->ssrc);
    EXPECT_EQ(p->payload_type, rtx->payload_type);
    EXPECT_TRUE(lost.contains(p->osn)) << p->osn;
    missing.erase(p->osn);
  }
  // ...and the master's stream is whole again.
  missing = lost;
  while (!missing.empty()) {
    auto p = master.Packets().Recv(patience_);
    ASSERT_TRUE(p.ok()) << missing.size() << " lost packets still missing";
    EXPECT_EQ(p->ssrc, video->ssrc());
    EXPECT_EQ(p->payload_type, 102);
    missing.erase(p->seq);
  }
}

TEST_F(AcceptTest, VideoAndAudioEachGoOutOnTheirOfferedPayloadType) {
  TestMaster master({.labels = {"control"}, .video = kH264Caps, .audio = kOpusCaps});
  auto video = Track::Video();
  auto audio = Track::Audio();
  std::unique_ptr<Session> session = Connect(master, WithTracks({audio, video}));
  ASSERT_NE(session, nullptr);
  Writer video_writer(video, kVideoSsrc);
  Writer audio_writer(audio, kAudioSsrc);
  std::map<int, int> count;      // by payload type
  std::map<int, uint32_t> ssrc;  // likewise
  while (count[102] < 10 || count[111] < 10) {
    auto p = master.Packets().Recv(patience_);
    ASSERT_TRUE(p.ok()) << p.status().text();
    ASSERT_TRUE(p->payload_type == 102 || p->payload_type == 111) << p->payload_type;
    if (count[p->payload_type]++ == 0) ssrc[p->payload_type] = p->ssrc;
    EXPECT_EQ(p->ssrc, ssrc[p->payload_type]);
  }
  EXPECT_NE(ssrc[102], ssrc[111]);
}

TEST_F(AcceptTest, AnOfferWithoutAnH264FormatOurStreamFitsIsRefused) {
  TestMaster master({.labels = {"control"},
                     .video = "application/x-rtp,media=video,encoding-name=H264,payload=102,"
                              "clock-rate=90000,packetization-mode=(string)1,"
                              "profile-level-id=(string)640c1f"});
  const brokerclient::Signal offer = SendOffer("s6", master.Offer());
  auto r = AcceptSignal(offer, WithTracks({Track::Video()}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().text(), "peerlink: the offer has no H264 format we can send");
  ExpectNothingSent();
}

// A control message of exactly n bytes.
std::string ClipMessage(size_t n, char fill) {
  const std::string head = R"({"t":"clip","text":")";
  return head + std::string(n - head.size() - 2, fill) + "\"}";
}

TEST_F(AcceptTest, LargeTextMessagesCrossControlBothWays) {
  TestMaster master({.labels = {"control"}, .max_message_size = 4 * 1024 * 1024});
  std::string answer;
  std::unique_ptr<Session> session = Connect(master, HostOptions(), &answer);
  ASSERT_NE(session, nullptr);
  EXPECT_NE(answer.find("a=max-message-size:2097152\r\n"), std::string::npos) << answer;
  base::Chan<std::string> received(16);
  session->Control().OnMessage([&](std::string m) { received.TrySend(std::move(m)); });

  const std::string clip = ClipMessage(262144, 'h');
  ASSERT_TRUE(session->Control().Send(clip).ok());
  const std::string got = master.NextMessageOf(clip.size());
  EXPECT_TRUE(got == clip) << got.size();

  // Sizes about the 64 KiB pieces the host's stack delivers: whole, one piece, last piece long;
  // then a small message, which the stack may hand over between the pieces of the one before.
  std::vector<std::string> sent;
  for (const size_t size : {262144 + 22, 65535, 65536, 66000, 66304 + 65600}) {
    sent.push_back(ClipMessage(size, static_cast<char>('a' + sent.size())));
  }
  sent.push_back(R"({"t":"x"})");
  for (const std::string& m : sent) master.Send(m);
  std::vector<std::string> got_all;
  while (got_all.size() < sent.size()) {
    auto m = received.Recv(patience_);
    ASSERT_TRUE(m.ok()) << m.status().text();
    got_all.push_back(std::move(*m));
  }
  std::vector<size_t> got_sizes;
  for (const std::string& m : got_all) got_sizes.push_back(m.size());
  std::sort(sent.begin(), sent.end());
  std::sort(got_all.begin(), got_all.end());
  EXPECT_TRUE(got_all == sent) << ::testing::PrintToString(got_sizes);
}

TEST_F(AcceptTest, BinaryMessagesOnFilesReachTheirHandler) {
  TestMaster master({.labels = {"files", "control"}});
  base::Chan<std::shared_ptr<DataChannel>> others(4);
  Options options = HostOptions();
  options.on_data_channel = [&](std::shared_ptr<DataChannel> c) { others.TrySend(std::move(c)); };
  std::unique_ptr<Session> session = Connect(master, options);
  ASSERT_NE(session, nullptr);
  auto files = others.Recv(patience_);
  ASSERT_TRUE(files.ok());

  std::string data;
  for (int i = 0; i < 3000; ++i) data += static_cast<char>(i * 7);  // every byte value, NUL too
  master.SendBinary("files", data);
  master.Send(R"({"t":"end"})", "files");
  master.SendBinary("files", "tail");
  // What came before the handlers were set is handed to them first, in order.
  base::Chan<std::string> binary(4);
  base::Chan<std::string> text(4);
  (*files)->OnBinary([&](std::string m) { binary.TrySend(std::move(m)); });
  (*files)->OnMessage([&](std::string m) { text.TrySend(std::move(m)); });
  auto first = binary.Recv(patience_);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(*first == data) << first->size();
  EXPECT_EQ(*binary.Recv(patience_), "tail");
  EXPECT_EQ(*text.Recv(patience_), R"({"t":"end"})");
}

// Disabled: stopping the master's sctpdec under its running pipeline (our way to make it abort
// the association) crashes that element's own streaming task now and then (GStreamer 1.22,
// about one run in three on a loaded machine). It needs a master that aborts cleanly.
TEST_F(AcceptTest, DISABLED_TheMastersClosingIsReportedClosed) {
  base::Chan<ConnectionState> states(8);  // outlives the session, whose handler uses it
  TestMaster master({.labels = {"control"}, .video = kH264Caps});
  std::unique_ptr<Session> session = Connect(master, HostOptions());
  ASSERT_NE(session, nullptr);
  session->OnStateChange([&](ConnectionState s) { states.TrySend(s); });
  master.AbortAssociation();
  auto s = states.Recv(patience_);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, ConnectionState::kClosed);
}

TEST_F(AcceptTest, ASilentMasterIsReportedDisconnectedUntilItIsHeardAgain) {
  // Both outlive the session, whose handlers use them.
  base::Chan<ConnectionState> states(8);
  base::Chan<ConnectionState> late(2);
  TestMaster master({.labels = {"control"}, .video = kH264Caps});
  // The master reports on the video it receives, as it does in every session.
  auto video = Track::Video();
  std::unique_ptr<Session> session = Connect(master, WithTracks({video}));
  Writer writer(video, kVideoSsrc);
  ASSERT_NE(session, nullptr);
  session->OnStateChange([&](ConnectionState s) { states.TrySend(s); });
  auto next = [&] {
    auto s = states.Recv(patience_);
    EXPECT_TRUE(s.ok()) << s.status().text();
    return s.ok() ? *s : ConnectionState::kFailed;
  };
  master.Mute(true);
  EXPECT_EQ(next(), ConnectionState::kDisconnected);
  master.Mute(false);  // its reports come again
  EXPECT_EQ(next(), ConnectionState::kConnected);
  master.Stop();
  EXPECT_EQ(next(), ConnectionState::kDisconnected);
  // A handler set late learns the state at once.
  session->OnStateChange([&](ConnectionState s) { late.TrySend(s); });
  EXPECT_EQ(*late.Recv(patience_), ConnectionState::kDisconnected);
}

}  // namespace
}  // namespace kr::peerlink
