// Two WebRTC peers for the peer link's tests: a master built on a second webrtcbin, and a fixture
// with the real broker on loopback, a host and a master logged in to it, and the steps of a
// session (offer, Accept on a task of its own, answer). Tests that use it run inside a private
// network namespace whose only interface is loopback (see CMakeLists.txt): nothing they gather or
// send can leave the machine.
#pragma once

#include <agent.h>
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/big_endian.h"
#include "internal/base/log.h"
#include "internal/base/notification.h"
#include "internal/identity/identity.h"
#include "internal/peerlink/payload.h"
#include "internal/peerlink/peerlink.h"
#include "tests/support/network.h"
#include "tools/broker/server.h"

namespace kr::peerlink {

inline const base::Context kBg = base::Context::Background();

// What the test master offers.
struct MasterConfig {
  std::vector<std::string> labels;  // data channels, in the order they are created
  // Receive-only media, each as the caps of its transceiver (empty: none).
  std::string video;
  std::string audio;
  // Announced in the offer (0: left out, as webrtcbin itself does).
  size_t max_message_size = 0;
  // The video is offered with generic NACKs and an rtx format; lost packets are asked for again,
  // with a report every 100 ms as a browser under loss sends them, for up to a second: each lost
  // packet is asked for until it comes, however slow a busy machine makes the first answer.
  bool nack = false;
};

inline constexpr const char* kH264Caps =
    "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
    "packetization-mode=(string)1,profile-level-id=(string)42e01f";
inline constexpr const char* kOpusCaps =
    "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000,"
    "encoding-params=(string)2";

// An RTP packet as the master received it.
struct Received {
  int payload_type;
  uint16_t seq;
  uint32_t ssrc;
  uint16_t osn = 0;  // of a retransmission: the sequence number of the packet it carries
};

// The master's side: a webrtcbin that offers what its configuration says, gathers on 127.0.0.1
// only and applies the answer when told. It reports RTCP every half second or so, as a browser
// receiving video does (webrtcbin's default is 5 s).
class TestMaster {
 public:
  explicit TestMaster(MasterConfig config) : config_(std::move(config)) {
    gst_init(nullptr, nullptr);
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    if (config_.nack) {
      // Lost packets are asked for again until they are this late: 3 s, so that a busy machine's
      // slow round trip does not make the master give up (the host keeps 1024 packets, 5 s of
      // the test's stream).
      g_object_set(webrtc_, "latency", 3000u, nullptr);
      // Asks for what is missing only: a guess at when the next packet is due, which a writer
      // on a busy machine misses, would ask for packets that are merely late.
      GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
      g_signal_connect(rtpbin, "new-jitterbuffer", G_CALLBACK(OnJitterbuffer), nullptr);
      gst_object_unref(rtpbin);
    }
    GObject* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    NiceAgent* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    g_object_set(agent, "upnp", FALSE, "ice-tcp", FALSE, nullptr);
    NiceAddress addr;
    nice_address_init(&addr);
    nice_address_set_from_string(&addr, "127.0.0.1");
    nice_agent_add_local_address(agent, &addr);
    g_object_unref(agent);
    g_object_unref(ice);
    g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(OnGathering), this);
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(OnPadAdded), this);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    for (const std::string& caps : {config_.video, config_.audio}) {
      if (caps.empty()) continue;
      GstCaps* c = gst_caps_from_string(caps.c_str());
      GstWebRTCRTPTransceiver* t = nullptr;
      g_signal_emit_by_name(webrtc_, "add-transceiver",
                            GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, c, &t);
      if (config_.nack && caps == config_.video) g_object_set(t, "do-nack", TRUE, nullptr);
      gst_caps_unref(c);
      gst_object_unref(t);
    }
    for (const std::string& label : config_.labels) {
      GstWebRTCDataChannel* channel = nullptr;
      g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), nullptr, &channel);
      channels_[label] = channel;
      if (label == "control") {
        g_signal_connect(channel, "on-open", G_CALLBACK(OnOpen), this);
        g_signal_connect(channel, "on-message-string", G_CALLBACK(OnMessage), this);
      }
    }
  }

  ~TestMaster() {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    for (auto& [label, channel] : channels_) g_object_unref(channel);
    gst_object_unref(pipeline_);
  }

  // The offer with every candidate in it.
  std::string Offer() {
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-offer", nullptr, p);
    gst_promise_wait(p);
    GstWebRTCSessionDescription* offer = nullptr;
    gst_structure_get(gst_promise_get_reply(p), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                      &offer, nullptr);
    gst_promise_unref(p);
    if (config_.max_message_size != 0) {
      for (guint i = 0; i < gst_sdp_message_medias_len(offer->sdp); ++i) {
        auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(offer->sdp, i));
        if (std::string_view(gst_sdp_media_get_media(media)) == "application") {
          gst_sdp_media_add_attribute(media, "max-message-size",
                                      std::to_string(config_.max_message_size).c_str());
        }
      }
    }
    p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-local-description", offer, p);
    gst_promise_wait(p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(offer);
    EXPECT_TRUE(gathered_.WaitForNotification(kBg));
    ReportOften();
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(webrtc_, "local-description", &local, nullptr);
    gchar* text = gst_sdp_message_as_text(local->sdp);
    std::string sdp = text;
    g_free(text);
    gst_webrtc_session_description_free(local);
    return sdp;
  }

  void ApplyAnswer(const std::string& sdp) {
    GstSDPMessage* msg = nullptr;
    ASSERT_EQ(gst_sdp_message_new_from_text(sdp.c_str(), &msg), GST_SDP_OK);
    GstWebRTCSessionDescription* answer =
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg);
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-remote-description", answer, p);
    gst_promise_wait(p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(answer);
  }

  void WaitControlOpen() { EXPECT_TRUE(opened_.WaitForNotification(kBg)); }
  void Send(const std::string& text, const std::string& label = "control") {
    GError* err = nullptr;
    EXPECT_TRUE(gst_webrtc_data_channel_send_string_full(channels_[label], text.c_str(), &err))
        << (err != nullptr ? err->message : "");
    g_clear_error(&err);
  }
  void SendBinary(const std::string& label, const std::string& data) {
    GBytes* bytes = g_bytes_new(data.data(), data.size());
    GError* err = nullptr;
    EXPECT_TRUE(gst_webrtc_data_channel_send_data_full(channels_[label], bytes, &err))
        << (err != nullptr ? err->message : "");
    g_clear_error(&err);
    g_bytes_unref(bytes);
  }
  std::string NextMessage() {
    auto m = messages_.Recv(kBg);
    return m.ok() ? *m : "";
  }
  // A message of n bytes: webrtcbin hands the master one over 64 KiB in pieces.
  std::string NextMessageOf(size_t n) {
    std::string m;
    while (m.size() < n) {
      auto piece = messages_.Recv(kBg);
      if (!piece.ok()) break;
      m += *piece;
    }
    return m;
  }
  // The RTP packets of the master's receiving pads, as they arrive.
  base::Chan<Received>& Packets() { return packets_; }

  // Asks the host for a picture, the way a decoder does: an upstream force-key-unit event, which
  // the master's RTP session turns into RTCP feedback.
  void RequestPicture() {
    std::lock_guard lock(mu_);
    ASSERT_NE(sink_pad_, nullptr);
    gst_pad_push_event(sink_pad_,
                       gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM,
                                            gst_structure_new("GstForceKeyUnit", "all-headers",
                                                              G_TYPE_BOOLEAN, FALSE, nullptr)));
  }

  // Stops (or resumes) everything the master sends, ICE's own checks excepted: the master is
  // still there as far as ICE can tell, but nothing else comes from it.
  void Mute(bool on) {
    muted_.store(on);
    if (!on || mute_probes_) return;
    mute_probes_ = true;
    ForEachElement("nicesink", [this](GstElement* e) {
      GstPad* pad = gst_element_get_static_pad(e, "sink");
      gst_pad_add_probe(
          pad,
          static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
          DropWhileMuted, this, nullptr);
      gst_object_unref(pad);
    });
  }

  // Closes the master's SCTP association with an ABORT, as a browser's close() does (setting
  // the whole pipeline to NULL would tear the transport down before anything is sent).
  void AbortAssociation() {
    ForEachElement("sctpdec", [](GstElement* e) {
      gst_element_set_locked_state(e, TRUE);
      gst_element_set_state(e, GST_STATE_NULL);
    });
  }

  // Closes every data channel, as a master that leaves does.
  void CloseChannels() {
    for (auto& [label, channel] : channels_) gst_webrtc_data_channel_close(channel);
  }

  // Loses, on the way in and before decryption, the first copy of each packet of the stream
  // `ssrc` whose sequence number `lose` picks, as a lossy link would.
  void Lose(uint32_t ssrc, std::function<bool(uint16_t)> lose) {
    {
      std::lock_guard lock(mu_);
      lose_ssrc_ = ssrc;
      lose_ = std::move(lose);
    }
    ForEachElement("nicesrc", [this](GstElement* e) {
      GstPad* pad = gst_element_get_static_pad(e, "src");
      gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, LoseOnArrival, this, nullptr);
      gst_object_unref(pad);
    });
  }

  // The decrypted RTP packets that reach the master's retransmission receiver, as they arrive:
  // media and retransmissions (RFC 4588) alike. Call once the answer is applied.
  base::Chan<Received>& Arrivals() {
    ForEachElement("rtprtxreceive", [this](GstElement* e) {
      GstPad* pad = gst_element_get_static_pad(e, "sink");
      gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, RecordArrival, this, nullptr);
      gst_object_unref(pad);
    });
    return arrivals_;
  }

  // The master's process ends: nothing more is sent, not even ICE checks.
  void Stop() { gst_element_set_state(pipeline_, GST_STATE_NULL); }

 private:
  static void OnGathering(GstElement* webrtc, GParamSpec*, TestMaster* self) {
    GstWebRTCICEGatheringState state;
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) self->gathered_.Notify();
  }
  static void OnOpen(GstWebRTCDataChannel*, TestMaster* self) { self->opened_.Notify(); }
  static void OnJitterbuffer(GstElement*, GstElement* jitterbuffer, guint, guint, gpointer) {
    g_object_set(jitterbuffer, "rtx-next-seqnum", FALSE, nullptr);
  }
  static void OnMessage(GstWebRTCDataChannel*, const gchar* text, TestMaster* self) {
    self->messages_.TrySend(text);
  }
  static void OnPadAdded(GstElement*, GstPad* pad, TestMaster* self) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(sink, "async", FALSE, "sync", FALSE, nullptr);
    gst_bin_add(GST_BIN(self->pipeline_), sink);
    gst_element_sync_state_with_parent(sink);
    GstPad* sink_pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, sink_pad);
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, CountPacket, self, nullptr);
    std::lock_guard lock(self->mu_);
    if (self->sink_pad_ == nullptr) {
      self->sink_pad_ = sink_pad;  // the pipeline keeps it alive
    }
    gst_object_unref(sink_pad);
  }
  static GstPadProbeReturn CountPacket(GstPad*, GstPadProbeInfo* info, gpointer data) {
    uint8_t h[12];
    if (gst_buffer_extract(GST_PAD_PROBE_INFO_BUFFER(info), 0, h, sizeof h) == sizeof h) {
      static_cast<TestMaster*>(data)->packets_.TrySend(
          {h[1] & 0x7f, base::LoadU16(h + 2), base::LoadU32(h + 8)});
    }
    return GST_PAD_PROBE_OK;
  }
  // RTP as opposed to RTCP, STUN and DTLS on the bundled transport (RFC 7983, RFC 5761).
  // `osn`: the payload's first two bytes, where a retransmission carries the original sequence
  // number.
  static std::optional<Received> RTPHeader(GstBuffer* buffer, uint16_t* osn = nullptr) {
    uint8_t h[128];
    const size_t n = gst_buffer_extract(buffer, 0, h, sizeof h);
    if (n < 12 || (h[0] & 0xc0) != 0x80 || (h[1] >= 192 && h[1] <= 223)) return std::nullopt;
    size_t payload = 12 + 4 * size_t{h[0] & 0x0fu};  // after the CSRCs
    if ((h[0] & 0x10) != 0 && payload + 4 <= n) {    // and the header extension
      payload += 4 + 4 * size_t{base::LoadU16(h + payload + 2)};
    }
    if (osn != nullptr && payload + 2 <= n) *osn = base::LoadU16(h + payload);
    return Received{h[1] & 0x7f, base::LoadU16(h + 2), base::LoadU32(h + 8)};
  }
  static GstPadProbeReturn LoseOnArrival(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<TestMaster*>(data);
    const std::optional<Received> p = RTPHeader(GST_PAD_PROBE_INFO_BUFFER(info));
    if (!p) return GST_PAD_PROBE_OK;
    std::lock_guard lock(self->mu_);
    const bool lose =
        p->ssrc == self->lose_ssrc_ && self->lose_(p->seq) && self->lost_.insert(p->seq).second;
    return lose ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
  }
  static GstPadProbeReturn RecordArrival(GstPad*, GstPadProbeInfo* info, gpointer data) {
    uint16_t osn = 0;
    if (std::optional<Received> p = RTPHeader(GST_PAD_PROBE_INFO_BUFFER(info), &osn)) {
      p->osn = osn;
      static_cast<TestMaster*>(data)->arrivals_.TrySend(*p);
    }
    return GST_PAD_PROBE_OK;
  }
  static GstPadProbeReturn DropWhileMuted(GstPad*, GstPadProbeInfo*, gpointer data) {
    return static_cast<TestMaster*>(data)->muted_.load() ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
  }

  void ReportOften() {
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
    for (guint id = 0; rtpbin != nullptr && id < 4; ++id) {
      GObject* session = nullptr;
      g_signal_emit_by_name(rtpbin, "get-internal-session", id, &session);
      if (session == nullptr) continue;
      const guint64 interval = (config_.nack ? 100 : 500) * GST_MSECOND;
      g_object_set(session, "rtcp-min-interval", interval, nullptr);
      g_object_unref(session);
    }
    if (rtpbin != nullptr) gst_object_unref(rtpbin);
  }

  void ForEachElement(const char* factory, const std::function<void(GstElement*)>& fn) {
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc_));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      auto* e = GST_ELEMENT(g_value_get_object(&item));
      GstElementFactory* f = gst_element_get_factory(e);
      if (f != nullptr && std::string_view(GST_OBJECT_NAME(f)) == factory) fn(e);
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
  }

  MasterConfig config_;
  GstElement* pipeline_;
  GstElement* webrtc_;
  std::map<std::string, GstWebRTCDataChannel*> channels_;
  base::Notification gathered_;
  base::Notification opened_;
  base::Chan<std::string> messages_{64};
  base::Chan<Received> packets_{4096};
  std::mutex mu_;
  GstPad* sink_pad_ = nullptr;  // of the first receiving pad
  std::atomic<bool> muted_{false};
  std::function<bool(uint16_t)> lose_;  // under mu_
  std::set<uint16_t> lost_;             // under mu_
  uint32_t lose_ssrc_ = 0;              // under mu_
  base::Chan<Received> arrivals_{8192};
  bool mute_probes_ = false;
};

class LinkTest : public ::testing::Test {
 protected:
  LinkTest() = default;
  // `patience`: how long the whole test may wait for what it expects.
  explicit LinkTest(base::Duration patience)
      : patience_pair_(base::WithTimeout(kBg, base::RealClock(), patience)) {}

  void SetUp() override {
    ASSERT_TRUE(kr::testing::OnlyLoopback());

    broker::Config cfg;
    cfg.listen = "127.0.0.1:0";
    cfg.ice.stun = stun_urls_;
    cfg.log = base::Logger(std::make_shared<base::MemorySink>());
    auto server = broker::Server::Start(std::move(cfg));
    ASSERT_TRUE(server.ok()) << server.status().text();
    server_ = std::move(*server);
    const std::string url = "ws://" + server_->Address() + "/ws";
    auto h = brokerclient::Client::Dial(kBg, url, host_id_, "host", "PC");
    auto m = brokerclient::Client::Dial(kBg, url, master_id_, "master", "Laptop");
    ASSERT_TRUE(h.ok() && m.ok());
    host_ = std::move(*h);
    master_ = std::move(*m);
  }

  // The offer as the master signs it, sent through the broker and received by the host.
  brokerclient::Signal SendOffer(const std::string& session, const std::string& sdp,
                                 bool signed_offer = true) {
    Payload p{.kind = "offer", .session = session, .sdp = sdp};
    if (signed_offer) p.sig = master_id_.Sign(SignedSDP("offer", session, sdp));
    EXPECT_TRUE(master_->Send(kBg, host_->DeviceID(), EncodePayload(p)).ok());
    auto s = host_->Signals().Recv(kBg);
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : brokerclient::Signal{};
  }

  Options HostOptions() {
    return {.include_loopback = true,
            .sign = [this](std::string_view m) { return host_id_.Sign(m); },
            .peer_key = master_id_.public_key};
  }

  base::Result<std::unique_ptr<Session>> AcceptSignal(const brokerclient::Signal& s,
                                                      const Options& o) {
    return Accept(kBg, *host_, s.from, s.from_key, s.payload, o);
  }

  // The answer as the master receives it.
  Payload NextAnswer() {
    auto s = master_->Signals().Recv(kBg);
    EXPECT_TRUE(s.ok());
    auto p = DecodePayload(s.ok() ? s->payload : "");
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : Payload{};
  }

  // Proves that the host sent the master nothing: a probe sent now is the next signal to arrive.
  void ExpectNothingSent() {
    ASSERT_TRUE(host_->Send(kBg, master_->DeviceID(), {{"kind", "probe"}}).ok());
    auto s = master_->Signals().Recv(kBg);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->payload, R"({"kind":"probe"})");
  }

  // Sets up a session with `master`: the offer through the broker, Accept on a task of its own,
  // the answer applied. Null (and a failed test) when Accept fails.
  std::unique_ptr<Session> Connect(TestMaster& master, const Options& options,
                                   std::string* answer_sdp = nullptr) {
    const brokerclient::Signal offer = SendOffer("s", master.Offer());
    std::optional<base::Result<std::unique_ptr<Session>>> result;
    std::jthread host([&] { result.emplace(AcceptSignal(offer, options)); });
    auto signal = master_->Signals().Recv(patience_);
    if (!signal.ok()) {
      ADD_FAILURE() << "no answer: " << signal.status().text();
      return nullptr;
    }
    const std::string sdp = DecodePayload(signal->payload)->sdp;
    if (answer_sdp != nullptr) *answer_sdp = sdp;
    master.ApplyAnswer(sdp);
    master.WaitControlOpen();
    host.join();
    EXPECT_TRUE(result->ok()) << result->status().text();
    return result->ok() ? std::move(**result) : nullptr;
  }

  // Host options whose prepare adds `tracks`.
  Options WithTracks(std::vector<std::shared_ptr<Track>> tracks) {
    Options o = HostOptions();
    o.prepare = [tracks](PeerConnection& pc) {
      for (const auto& t : tracks) {
        if (base::Status s = AddTrack(pc, t); !s.ok()) return s;
      }
      return base::Status::OK();
    };
    return o;
  }

  void TearDown() override { stop_patience_(); }

  // Waits of the newer tests end here instead of hanging when something is broken.
  std::pair<base::Context, base::CancelFunc> patience_pair_ =
      base::WithTimeout(kBg, base::RealClock(), std::chrono::seconds(30));
  base::Context patience_ = patience_pair_.first;
  base::CancelFunc stop_patience_ = patience_pair_.second;

  std::vector<std::string> stun_urls_;  // that the broker names; set before SetUp
  identity::Identity host_id_ = *identity::Generate();
  identity::Identity master_id_ = *identity::Generate();
  std::unique_ptr<broker::Server> server_;
  std::unique_ptr<brokerclient::Client> host_;
  std::unique_ptr<brokerclient::Client> master_;
};

}  // namespace kr::peerlink
