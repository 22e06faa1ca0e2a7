#include <agent.h>
#include <gst/sdp/sdp.h>

#include <cstdio>
#include <mutex>
#include <utility>

#include "internal/base/descriptors.h"
#include "internal/peerlink/netif.h"
#include "internal/peerlink/stun.h"
#include "internal/peerlink/webrtc.h"

namespace kr::peerlink {

namespace {

using StatePtr = std::shared_ptr<PeerConnection::State>;

// A connection takes about ten descriptors (a socket per local address and TURN server, the
// wakeup descriptors of libnice's thread, the pipeline's bus and clock); the reserve leaves room
// for many addresses and for the rest of the process. Without it GLib aborts the process when it
// cannot make the wakeup descriptor of libnice's thread.
constexpr int kDescriptorReserve = 64;

// How long a closing connection waits for the master to confirm that its channels closed.
constexpr base::Duration kChannelCloseWait = std::chrono::milliseconds(500);

// How long STUN servers have to answer when there are several to choose from.
constexpr base::Duration kSTUNAnswerLimit = std::chrono::seconds(1);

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
  std::function<void(std::shared_ptr<DataChannel::Impl>)> fn;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return;
    s.channels.push_back(impl);
    fn = s.on_data_channel;
  }
  DataChannel::Impl::Watch(impl);
  if (fn) fn(std::move(impl));
}

void HandleGatheringState(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCICEGatheringState state;
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) {
    (*static_cast<StatePtr*>(data))->gathered.Notify();
  }
}

void SignalFailure(PeerConnection::State& s) {
  s.failed.Notify();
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

// webrtcbin keeps 500 sent packets for resending, under a second of 1080p video at 6 Mbit/s;
// a key frame resent after a long round trip needs more.
constexpr guint kResendHistoryPackets = 1024;

void HandleElementAdded(GstBin*, GstBin*, GstElement* element, gpointer) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory != nullptr && std::string_view(GST_OBJECT_NAME(factory)) == "rtprtxsend") {
    g_object_set(element, "max-size-packets", kResendHistoryPackets, nullptr);
  }
}

// The pipeline's messages, as they are posted: only noted, never waited on. An error of the SCTP
// association is how the master's closing shows (webrtcbin reports no "closed" state).
void HandleBusMessage(GstMessage* message, gpointer data) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR && GST_IS_ELEMENT(GST_MESSAGE_SRC(message))) {
    GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(GST_MESSAGE_SRC(message)));
    const std::string_view name = factory != nullptr ? GST_OBJECT_NAME(factory) : "";
    if (name == "sctpenc" || name == "sctpdec") {
      PeerConnection::State& s = **static_cast<StatePtr*>(data);
      s.remote_closed.Notify();
      s.events.TrySend(ConnectionState::kClosed);
    }
  }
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
  using Done = std::shared_ptr<base::Notification>;
  auto done = std::make_shared<base::Notification>();
  const Promise promise(gst_promise_new_with_change_func(
      [](GstPromise*, gpointer p) { (*static_cast<Done*>(p))->Notify(); }, new Done(done),
      [](gpointer p) { delete static_cast<Done*>(p); }));
  emit(promise.get());
  if (!done->WaitForNotification(ctx)) {
    gst_promise_interrupt(promise.get());
    return ctx.Err();
  }
  const GstPromiseResult result = gst_promise_wait(promise.get());  // answered already
  const GstStructure* reply = gst_promise_get_reply(promise.get());
  Structure copy(reply != nullptr ? gst_structure_copy(reply) : nullptr);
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

void Preload() {
  InitGStreamer();
  // Making each element once loads its plugin and does what is done once per process: the
  // DTLS certificate that every connection shows comes with the first DTLS decoder.
  for (const char* name : {"webrtcbin", "nicesrc", "nicesink", "dtlssrtpdec", "dtlssrtpenc",
                           "rtpbin", "rtprtxsend", "sctpenc", "sctpdec", "appsrc"}) {
    (void)Hold(gst_element_factory_make(name, nullptr));
  }
}

base::Result<std::unique_ptr<PeerConnection>> PeerConnection::Make(const Config& config) {
  if (const std::optional<int> free = base::FreeDescriptors();
      free && *free < kDescriptorReserve) {
    return base::Status::Error("peerlink: too few free file descriptors (" + std::to_string(*free) +
                               " left, " + std::to_string(kDescriptorReserve) + " needed)");
  }
  // Without an address of its own libnice would gather on every interface, excluded or not.
  const std::vector<std::string> addresses = LocalAddresses(config.include_loopback);
  if (addresses.empty()) return base::Status::Error("peerlink: no usable network interface");
  InitGStreamer();
  std::unique_ptr<PeerConnection> pc(new PeerConnection());
  pc->pipeline_ = Hold(gst_pipeline_new(nullptr));
  const Ref<GstElement> webrtc = Hold(gst_element_factory_make("webrtcbin", nullptr));
  if (!pc->pipeline_ || !webrtc) return base::Status::Error("peerlink: webrtcbin is not available");
  gst_bin_add(GST_BIN(pc->pipeline_.get()), webrtc.get());
  pc->webrtc_ = webrtc.get();
  g_signal_connect(pc->pipeline_.get(), "deep-element-added", G_CALLBACK(HandleElementAdded),
                   nullptr);
  pc->bus_observer_ = BusObserver(pc->pipeline_.get(), HandleBusMessage, new StatePtr(pc->state_),
                                  [](gpointer p) { delete static_cast<StatePtr*>(p); });

  g_object_set(pc->webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  for (const auto& [signal, fn] : {
           std::pair{"on-data-channel", G_CALLBACK(HandleDataChannel)},
           std::pair{"notify::ice-gathering-state", G_CALLBACK(HandleGatheringState)},
           std::pair{"notify::ice-connection-state", G_CALLBACK(HandleIceState)},
           std::pair{"notify::connection-state", G_CALLBACK(HandleConnectionState)},
       }) {
    pc->handlers_.push_back(Connect(pc->webrtc_, signal, fn, pc->state_));
  }
  if (base::Status s = pc->ApplyConfig(config, addresses); !s.ok()) return s;

  if (gst_element_set_state(pc->pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return base::Status::Error("peerlink: cannot start the WebRTC pipeline");
  }
  return pc;
}

base::Status SetICEServers(GstElement* webrtc, const std::vector<protocol::ICEServer>& servers) {
  std::vector<std::string> stun;
  for (const protocol::ICEServer& server : servers) {
    for (const std::string& url : server.urls) {
      if (url.starts_with("stun:")) {
        stun.push_back(url);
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
  if (const std::optional<std::string> chosen = ChooseSTUNServer(stun, kSTUNAnswerLimit)) {
    g_object_set(webrtc, "stun-server", ("stun://" + *chosen).c_str(), nullptr);
  }
  return base::Status::OK();
}

base::Status PeerConnection::ApplyConfig(const Config& config,
                                         const std::vector<std::string>& addresses) {
  if (base::Status s = SetICEServers(webrtc_, config.ice_servers); !s.ok()) return s;
  g_object_set(webrtc_, "ice-transport-policy",
               config.force_relay ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY
                                  : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL,
               nullptr);

  // webrtcbin has no interface filter: give its libnice agent the allowed addresses instead
  // (libnice then gathers on those only). UPnP off: it would open SSDP sockets everywhere.
  GObject* ice_object = nullptr;
  g_object_get(webrtc_, "ice-agent", &ice_object, nullptr);
  const Ref<GObject> ice = Adopt(ice_object);
  NiceAgent* agent_object = nullptr;
  if (ice && g_object_class_find_property(G_OBJECT_GET_CLASS(ice.get()), "agent") != nullptr) {
    g_object_get(ice.get(), "agent", &agent_object, nullptr);
  }
  const Ref<NiceAgent> agent = Adopt(agent_object);
  if (!agent) return base::Status::Error("peerlink: webrtcbin has no libnice agent");
  g_object_set(agent.get(), "upnp", FALSE, "ice-tcp", FALSE, "ice-udp", TRUE, "keepalive-conncheck",
               TRUE, nullptr);
  for (const std::string& text : addresses) {
    NiceAddress addr;
    nice_address_init(&addr);
    if (nice_address_set_from_string(&addr, text.c_str())) {
      nice_agent_add_local_address(agent.get(), &addr);
    }
  }
  handlers_.push_back(
      Connect(agent.get(), "new-selected-pair-full", G_CALLBACK(HandleSelectedPair), state_));
  return base::Status::OK();
}

PeerConnection::~PeerConnection() { Close(); }

void PeerConnection::OnDataChannel(std::function<void(std::shared_ptr<DataChannel::Impl>)> fn) {
  std::lock_guard lock(state_->mu);
  state_->on_data_channel = std::move(fn);
}

base::Status PeerConnection::ParseOffer(const std::string& sdp) {
  GstSDPMessage* msg = nullptr;
  const GstSDPResult parsed = gst_sdp_message_new_from_text(sdp.c_str(), &msg);
  SDPMessage owned(msg);
  if (parsed != GST_SDP_OK || !owned) {
    return base::Status::Error("peerlink: set remote description: bad SDP");
  }
  offer_ = std::move(owned);
  offered_ = ParseOfferedMedia(sdp);
  return base::Status::OK();
}

base::Status PeerConnection::SetRemoteOffer(const base::Context& ctx) {
  GstSDPMessage* copy = nullptr;
  if (!offer_ || gst_sdp_message_copy(offer_.get(), &copy) != GST_SDP_OK) {
    return base::Status::Error("peerlink: set remote description: no offer");
  }
  const Description offer(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, copy));
  auto reply = Await(ctx, "peerlink", "set remote description", [&](GstPromise* p) {
    g_signal_emit_by_name(webrtc_, "set-remote-description", offer.get(), p);
  });
  return reply.status();
}

base::Result<std::string> PeerConnection::AnswerWithAllCandidates(const base::Context& ctx) {
  auto reply = Await(ctx, "peerlink", "create answer", [&](GstPromise* p) {
    g_signal_emit_by_name(webrtc_, "create-answer", nullptr, p);
  });
  if (!reply.ok()) return reply.status();
  GstWebRTCSessionDescription* made = nullptr;
  if (*reply) {
    gst_structure_get(reply->get(), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &made, nullptr);
  }
  const Description answer(made);
  if (!answer) return base::Status::Error("peerlink: create answer: no answer");
  AnnounceMaxMessageSize(answer->sdp);
  AnnounceTracks(answer->sdp);
  LimitFeedback(answer->sdp);
  auto set = Await(ctx, "peerlink", "set local description", [&](GstPromise* p) {
    g_signal_emit_by_name(webrtc_, "set-local-description", answer.get(), p);
  });
  if (!set.ok()) return set.status();
  ConnectRTCP();

  GstWebRTCICEGatheringState gathering;
  g_object_get(webrtc_, "ice-gathering-state", &gathering, nullptr);
  if (gathering != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE &&
      !state_->gathered.WaitForNotification(ctx)) {
    return ctx.Err();
  }
  GstWebRTCSessionDescription* local_description = nullptr;
  g_object_get(webrtc_, "local-description", &local_description, nullptr);
  const Description local(local_description);
  if (!local) return base::Status::Error("peerlink: no local description");
  const Text text(gst_sdp_message_as_text(local->sdp));
  return std::string(text.get());
}

std::string PeerConnection::Route() const {
  std::lock_guard lock(state_->mu);
  return state_->route;
}

// Closing a channel resets its stream, which every master's stack reports at once; without it a
// master learns of the end only when its ICE checks give up, half a minute later. A master still
// there answers within a round trip; one that closed the connection itself, or whose connection
// failed, is not waited for, nor are channels that never opened or closed already.
void PeerConnection::CloseChannels(const std::vector<std::shared_ptr<DataChannel::Impl>>& channels) {
  if (state_->failed.HasBeenNotified() || state_->remote_closed.HasBeenNotified()) return;
  std::vector<std::shared_ptr<DataChannel::Impl>> open;
  for (const auto& channel : channels) {
    std::lock_guard lock(channel->mu);
    if (channel->open && !channel->closed) open.push_back(channel);
  }
  for (const auto& channel : open) {
    if (Ref<GstWebRTCDataChannel> c = channel->Channel()) gst_webrtc_data_channel_close(c.get());
  }
  auto [wait, end_wait] =
      base::WithTimeout(base::Context::Background(), base::RealClock(), kChannelCloseWait);
  for (const auto& channel : open) {
    if (base::WaitAny(wait, {&channel->gone, &state_->remote_closed, &state_->failed}) != 0) break;
  }
  end_wait();
}

void PeerConnection::Close() {
  if (!pipeline_) return;
  std::vector<std::shared_ptr<Track>> tracks;
  std::vector<std::shared_ptr<DataChannel::Impl>> channels;
  std::function<void(std::shared_ptr<DataChannel::Impl>)> on_data_channel;
  std::function<void(ConnectionState)> on_state;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    tracks.swap(state_->tracks);
    channels.swap(state_->channels);
    on_data_channel.swap(state_->on_data_channel);
    on_state.swap(state_->on_state);
  }
  for (const auto& track : tracks) track->Close();
  CloseChannels(channels);
  if (stop_watch_) stop_watch_();
  if (watch_.joinable()) watch_.join();
  // Ours go first: nothing of ours runs while the pipeline stops, and what our handlers hold is
  // freed now rather than whenever GStreamer lets go of the last of its objects. The bus observer
  // stays until the pipeline has stopped: it drops the messages of the stopping too.
  probes_.clear();
  handlers_.clear();
  for (const auto& channel : channels) channel->Release();
  gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  bus_observer_ = {};
  webrtc_ = nullptr;
  pipeline_.reset();
}

}  // namespace kr::peerlink
