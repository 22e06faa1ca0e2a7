#include <agent.h>
#include <gst/sdp/sdp.h>

#include <cstdio>
#include <mutex>
#include <utility>

#include "internal/peerlink/netif.h"
#include "internal/peerlink/webrtc.h"

namespace kr::peerlink {

namespace {

using StatePtr = std::shared_ptr<PeerConnection::State>;

// user:password in a TURN URL: everything but the unreserved characters percent-encoded.
std::string PercentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

const char* CandidateType(NiceCandidateType t) {
  switch (t) {
    case NICE_CANDIDATE_TYPE_HOST:
      return "host";
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
      return "srflx";
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
      return "prflx";
    case NICE_CANDIDATE_TYPE_RELAYED:
      return "relay";
  }
  return "unknown";
}

std::string CandidateText(const NiceCandidate* c) {
  char addr[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(&c->addr, addr);
  return std::string(CandidateType(c->type)) + " " + addr + ":" +
         std::to_string(nice_address_get_port(&c->addr));
}

void HandleSelectedPair(NiceAgent*, guint, guint, NiceCandidate* local, NiceCandidate* remote,
                        gpointer data) {
  PeerConnection::State& s = **static_cast<StatePtr*>(data);
  std::string route = CandidateText(local) + " ↔ " + CandidateText(remote);
  std::lock_guard lock(s.mu);
  s.route = std::move(route);
}

void HandleDataChannel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  PeerConnection::State& s = **static_cast<StatePtr*>(data);
  auto impl = std::make_shared<DataChannel::Impl>(channel);
  DataChannel::Impl::Watch(impl);
  std::function<void(std::shared_ptr<DataChannel::Impl>)> fn;
  {
    std::lock_guard lock(s.mu);
    fn = s.on_data_channel;
  }
  if (fn) fn(std::move(impl));
}

void HandleGatheringState(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCICEGatheringState state;
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) {
    (*static_cast<StatePtr*>(data))->gathered.TrySend(true);
  }
}

void SignalFailure(PeerConnection::State& s) {
  s.failed.TrySend(true);
  s.events.TrySend(ConnectionState::kFailed);
}

void HandleIceState(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCICEConnectionState state;
  g_object_get(webrtc, "ice-connection-state", &state, nullptr);
  if (state == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED)
    SignalFailure(**static_cast<StatePtr*>(data));
}

void HandleConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCPeerConnectionState state;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED) {
    SignalFailure(**static_cast<StatePtr*>(data));
  }
}

// The pipeline's bus, read as messages are posted: only noted, never waited on. An error of the
// SCTP association is how the master's closing shows (webrtcbin reports no "closed" state); every
// other message is dropped rather than left to pile up.
GstBusSyncReply HandleBusMessage(GstBus*, GstMessage* message, gpointer data) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR && GST_IS_ELEMENT(GST_MESSAGE_SRC(message))) {
    GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(GST_MESSAGE_SRC(message)));
    const std::string_view name = factory != nullptr ? GST_OBJECT_NAME(factory) : "";
    if (name == "sctpenc" || name == "sctpdec") {
      (*static_cast<StatePtr*>(data))->events.TrySend(ConnectionState::kClosed);
    }
  }
  return GST_BUS_DROP;
}

// Without "a=max-message-size" the master may send us no message over 64 KiB, and webrtcbin
// itself sends none larger than the smaller of its own and the master's announced sizes.
void AnnounceMaxMessageSize(GstSDPMessage* answer) {
  for (guint i = 0; i < gst_sdp_message_medias_len(answer); ++i) {
    // The message is ours to change; only its accessor is const.
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(answer, i));
    if (std::string_view(gst_sdp_media_get_media(media)) == "application" &&
        gst_sdp_media_get_attribute_val(media, "max-message-size") == nullptr) {
      gst_sdp_media_add_attribute(media, "max-message-size",
                                  std::to_string(kMaxMessageSize).c_str());
    }
  }
}

}  // namespace

base::Result<Structure> Await(const base::Context& ctx, std::string_view component,
                              const char* what, const std::function<void(GstPromise*)>& emit) {
  using Done = std::shared_ptr<base::Chan<bool>>;
  auto done = std::make_shared<base::Chan<bool>>(1);
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise*, gpointer p) { (*static_cast<Done*>(p))->TrySend(true); }, new Done(done),
      [](gpointer p) { delete static_cast<Done*>(p); });
  emit(promise);
  if (base::WaitAny(ctx, {done.get()}) < 0) {
    gst_promise_interrupt(promise);
    gst_promise_unref(promise);
    return ctx.Err();
  }
  const GstPromiseResult result = gst_promise_wait(promise);  // answered already
  const GstStructure* reply = gst_promise_get_reply(promise);
  Structure copy(reply != nullptr ? gst_structure_copy(reply) : nullptr);
  gst_promise_unref(promise);
  const std::string prefix = std::string(component) + ": " + what + ": ";
  if (result != GST_PROMISE_RESULT_REPLIED) return base::Status::Error(prefix + "no answer");
  if (copy && gst_structure_has_field(copy.get(), "error")) {
    GError* err = nullptr;
    gst_structure_get(copy.get(), "error", G_TYPE_ERROR, &err, nullptr);
    std::string why = err != nullptr ? err->message : "failed";
    g_clear_error(&err);
    return base::Status::Error(prefix + why);
  }
  return copy;
}

void InitGStreamer() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

base::Result<std::unique_ptr<PeerConnection>> PeerConnection::Make(const Config& config) {
  InitGStreamer();
  std::unique_ptr<PeerConnection> pc(new PeerConnection());
  pc->pipeline_ = gst_pipeline_new(nullptr);
  pc->webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
  if (pc->pipeline_ == nullptr || pc->webrtc_ == nullptr) {
    if (pc->webrtc_ != nullptr) gst_object_unref(pc->webrtc_);
    pc->webrtc_ = nullptr;
    return base::Status::Error("peerlink: webrtcbin is not available");
  }
  gst_bin_add(GST_BIN(pc->pipeline_), pc->webrtc_);
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pc->pipeline_));
  gst_bus_set_sync_handler(bus, HandleBusMessage, new StatePtr(pc->state_),
                           [](gpointer p) { delete static_cast<StatePtr*>(p); });
  gst_object_unref(bus);

  g_object_set(pc->webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  ConnectShared(pc->webrtc_, "on-data-channel", G_CALLBACK(HandleDataChannel), pc->state_);
  ConnectShared(pc->webrtc_, "notify::ice-gathering-state", G_CALLBACK(HandleGatheringState),
                pc->state_);
  ConnectShared(pc->webrtc_, "notify::ice-connection-state", G_CALLBACK(HandleIceState),
                pc->state_);
  ConnectShared(pc->webrtc_, "notify::connection-state", G_CALLBACK(HandleConnectionState),
                pc->state_);
  if (base::Status s = pc->ApplyConfig(config); !s.ok()) return s;

  if (gst_element_set_state(pc->pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return base::Status::Error("peerlink: cannot start the WebRTC pipeline");
  }
  return pc;
}

base::Status SetICEServers(GstElement* webrtc, const std::vector<protocol::ICEServer>& servers) {
  bool have_stun = false;
  for (const protocol::ICEServer& server : servers) {
    for (const std::string& url : server.urls) {
      if (url.starts_with("stun:") && !have_stun) {
        // webrtcbin takes a single STUN server.
        const std::string stun = "stun://" + url.substr(5);
        g_object_set(webrtc, "stun-server", stun.c_str(), nullptr);
        have_stun = true;
      } else if (url.starts_with("turn:") || url.starts_with("turns:")) {
        const size_t colon = url.find(':');
        std::string turn = url.substr(0, colon) + "://";
        if (!server.username.empty()) {
          turn += PercentEncode(server.username) + ":" + PercentEncode(server.credential) + "@";
        }
        turn += url.substr(colon + 1);
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", turn.c_str(), &added);
        if (!added) return base::Status::Error("peerlink: TURN server not accepted");
      }
    }
  }
  return base::Status::OK();
}

base::Status PeerConnection::ApplyConfig(const Config& config) {
  if (base::Status s = SetICEServers(webrtc_, config.ice_servers); !s.ok()) return s;
  g_object_set(webrtc_, "ice-transport-policy",
               config.force_relay ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY
                                  : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL,
               nullptr);

  // webrtcbin has no interface filter: give its libnice agent the allowed addresses instead
  // (libnice then gathers on those only). UPnP off: it would open SSDP sockets everywhere.
  GObject* ice = nullptr;
  g_object_get(webrtc_, "ice-agent", &ice, nullptr);
  if (ice == nullptr || g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") == nullptr) {
    if (ice != nullptr) g_object_unref(ice);
    return base::Status::Error("peerlink: webrtcbin has no libnice agent");
  }
  NiceAgent* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  g_object_unref(ice);
  if (agent == nullptr) return base::Status::Error("peerlink: webrtcbin has no libnice agent");
  g_object_set(agent, "upnp", FALSE, "ice-tcp", FALSE, "ice-udp", TRUE, "keepalive-conncheck", TRUE,
               nullptr);
  for (const std::string& text : LocalAddresses(config.include_loopback)) {
    NiceAddress addr;
    nice_address_init(&addr);
    if (nice_address_set_from_string(&addr, text.c_str())) {
      nice_agent_add_local_address(agent, &addr);
    }
  }
  ConnectShared(agent, "new-selected-pair-full", G_CALLBACK(HandleSelectedPair), state_);
  g_object_unref(agent);
  return base::Status::OK();
}

PeerConnection::~PeerConnection() {
  Close();
  if (offer_ != nullptr) gst_sdp_message_free(offer_);
}

void PeerConnection::OnDataChannel(std::function<void(std::shared_ptr<DataChannel::Impl>)> fn) {
  std::lock_guard lock(state_->mu);
  state_->on_data_channel = std::move(fn);
}

base::Status PeerConnection::ParseOffer(const std::string& sdp) {
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &msg) != GST_SDP_OK || msg == nullptr) {
    if (msg != nullptr) gst_sdp_message_free(msg);
    return base::Status::Error("peerlink: set remote description: bad SDP");
  }
  if (offer_ != nullptr) gst_sdp_message_free(offer_);
  offer_ = msg;
  offered_ = ParseOfferedMedia(sdp);
  return base::Status::OK();
}

base::Status PeerConnection::SetRemoteOffer(const base::Context& ctx) {
  GstSDPMessage* copy = nullptr;
  if (offer_ == nullptr || gst_sdp_message_copy(offer_, &copy) != GST_SDP_OK) {
    return base::Status::Error("peerlink: set remote description: no offer");
  }
  GstWebRTCSessionDescription* offer =
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, copy);
  auto reply = Await(ctx, "peerlink", "set remote description", [&](GstPromise* p) {
    g_signal_emit_by_name(webrtc_, "set-remote-description", offer, p);
  });
  gst_webrtc_session_description_free(offer);
  return reply.status();
}

base::Result<std::string> PeerConnection::AnswerWithAllCandidates(const base::Context& ctx) {
  auto reply = Await(ctx, "peerlink", "create answer", [&](GstPromise* p) {
    g_signal_emit_by_name(webrtc_, "create-answer", nullptr, p);
  });
  if (!reply.ok()) return reply.status();
  GstWebRTCSessionDescription* answer = nullptr;
  if (!*reply || !gst_structure_get(reply->get(), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                                    &answer, nullptr)) {
    return base::Status::Error("peerlink: create answer: no answer");
  }
  AnnounceMaxMessageSize(answer->sdp);
  auto set = Await(ctx, "peerlink", "set local description", [&](GstPromise* p) {
    g_signal_emit_by_name(webrtc_, "set-local-description", answer, p);
  });
  gst_webrtc_session_description_free(answer);
  if (!set.ok()) return set.status();
  ConnectRTCP();

  GstWebRTCICEGatheringState gathering;
  g_object_get(webrtc_, "ice-gathering-state", &gathering, nullptr);
  if (gathering != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE &&
      base::WaitAny(ctx, {&state_->gathered}) < 0) {
    return ctx.Err();
  }
  GstWebRTCSessionDescription* local = nullptr;
  g_object_get(webrtc_, "local-description", &local, nullptr);
  if (local == nullptr) return base::Status::Error("peerlink: no local description");
  gchar* text = gst_sdp_message_as_text(local->sdp);
  std::string sdp = text;
  g_free(text);
  gst_webrtc_session_description_free(local);
  return sdp;
}

std::string PeerConnection::Route() const {
  std::lock_guard lock(state_->mu);
  return state_->route;
}

void PeerConnection::Close() {
  if (pipeline_ == nullptr) return;
  std::vector<std::shared_ptr<TrackLink>> tracks;
  {
    std::lock_guard lock(state_->mu);
    tracks = state_->tracks;
  }
  for (const auto& link : tracks) link->track->Close();
  if (stop_watch_) stop_watch_();
  if (watch_.joinable()) watch_.join();
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  gst_object_unref(pipeline_);
  pipeline_ = nullptr;
  webrtc_ = nullptr;
}

}  // namespace kr::peerlink
