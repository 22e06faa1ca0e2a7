// Accept against a master built in this file on a second webrtcbin, through the real broker on
// loopback. Runs inside a private network namespace (see CMakeLists.txt): loopback is the only
// interface, so nothing can leave the machine.
#include <agent.h>
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>

#include <optional>
#include <regex>
#include <thread>

#include "internal/base/log.h"
#include "internal/identity/identity.h"
#include "internal/peerlink/payload.h"
#include "internal/peerlink/peerlink.h"
#include "tools/broker/server.h"

namespace kr::peerlink {
namespace {

const base::Context kBg = base::Context::Background();

// The master's side: a webrtcbin that offers the data channels given, gathers on 127.0.0.1 only
// and applies the answer when told.
class TestMaster {
 public:
  explicit TestMaster(const std::vector<std::string>& labels) {
    gst_init(nullptr, nullptr);
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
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
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    for (const std::string& label : labels) {
      GstWebRTCDataChannel* channel = nullptr;
      g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), nullptr, &channel);
      if (label == "control") {
        control_ = channel;
        g_signal_connect(channel, "on-open", G_CALLBACK(OnOpen), this);
        g_signal_connect(channel, "on-message-string", G_CALLBACK(OnMessage), this);
      } else {
        others_.push_back(channel);
      }
    }
  }

  ~TestMaster() {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    if (control_ != nullptr) g_object_unref(control_);
    for (GstWebRTCDataChannel* c : others_) g_object_unref(c);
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
    p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-local-description", offer, p);
    gst_promise_wait(p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(offer);
    EXPECT_TRUE(gathered_.Recv(kBg).ok());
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

  void WaitControlOpen() { EXPECT_TRUE(opened_.Recv(kBg).ok()); }
  void Send(const std::string& text) {
    gst_webrtc_data_channel_send_string_full(control_, text.c_str(), nullptr);
  }
  std::string NextMessage() {
    auto m = messages_.Recv(kBg);
    return m.ok() ? *m : "";
  }

 private:
  static void OnGathering(GstElement* webrtc, GParamSpec*, TestMaster* self) {
    GstWebRTCICEGatheringState state;
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) self->gathered_.TrySend(true);
  }
  static void OnOpen(GstWebRTCDataChannel*, TestMaster* self) { self->opened_.TrySend(true); }
  static void OnMessage(GstWebRTCDataChannel*, const gchar* text, TestMaster* self) {
    self->messages_.TrySend(text);
  }

  GstElement* pipeline_;
  GstElement* webrtc_;
  GstWebRTCDataChannel* control_ = nullptr;
  std::vector<GstWebRTCDataChannel*> others_;
  base::Chan<bool> gathered_{1};
  base::Chan<bool> opened_{1};
  base::Chan<std::string> messages_{16};
};

class AcceptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      ASSERT_STREQ(a->ifa_name, "lo") << "run inside a private network namespace (ctest does)";
    }
    freeifaddrs(list);

    broker::Config cfg;
    cfg.listen = "127.0.0.1:0";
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

  identity::Identity host_id_ = *identity::Generate();
  identity::Identity master_id_ = *identity::Generate();
  std::unique_ptr<broker::Server> server_;
  std::unique_ptr<brokerclient::Client> host_;
  std::unique_ptr<brokerclient::Client> master_;
};

TEST_F(AcceptTest, SignedOfferOpensControlAndMessagesFlowBothWays) {
  TestMaster master({"control"});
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
  TestMaster master({"files", "control"});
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

TEST_F(AcceptTest, AMasterThatNeverOpensControlRunsIntoTheSetUpLimit) {
  TestMaster master({"files"});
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

}  // namespace
}  // namespace kr::peerlink
