// The GStreamer side of the peer link: one webrtcbin in its own pipeline per peer connection, and
// the data-channel wrapper. Only this module (and the media tracks that attach to a
// PeerConnection) include this header; everything above sees the types of peerlink.h.
//
// webrtcbin and libnice call back on their own threads. Those callbacks only record a value and
// wake our tasks through Chans; they never wait. Objects reached from callbacks are kept alive by
// the callbacks themselves (shared_ptr in the signal closure) or reached through a weak_ptr, so a
// late callback is harmless.
// Every handler, probe and reference is held by an owner (owners.h) and released when the
// connection closes: nothing of a closed connection stays behind, whatever GStreamer keeps.
#pragma once

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/notification.h"
#include "internal/base/status.h"
#include "internal/peerlink/offer.h"
#include "internal/peerlink/owners.h"
#include "internal/peerlink/peerlink.h"
#include "internal/peerlink/text_assembler.h"
#include "internal/protocol/message.h"

namespace kr::peerlink {

// Initialises GStreamer once per process.
void InitGStreamer();

// Emits a webrtcbin action that answers through a promise and waits for the answer or the end of
// ctx. The reply may be empty; a reply with an "error" field, or none at all, fails with
// "<component>: <what>: <why>".
base::Result<Structure> Await(const base::Context& ctx, std::string_view component,
                              const char* what, const std::function<void(GstPromise*)>& emit);

// Gives webrtcbin every TURN server with its credentials, and the STUN server to ask (it takes
// one; see stun.h), which may take up to a second to choose. Fails when webrtcbin refuses a TURN
// server.
base::Status SetICEServers(GstElement* webrtc, const std::vector<protocol::ICEServer>& servers);

struct DataChannel::Impl {
  explicit Impl(GstWebRTCDataChannel* channel);  // takes a reference
  // Connects the channel's signals. They refer to the Impl weakly: the connection owns it until
  // it closes, the DataChannels given out own it as long as they live.
  static void Watch(const std::shared_ptr<Impl>& self);
  // Sets the handler called once when the channel is open; at once when it already is.
  void OnOpen(std::function<void()> fn);
  // The channel, with a reference for the caller; none once released.
  Ref<GstWebRTCDataChannel> Channel();
  // Lets go of the channel and its signals (the connection closed) and reports the channel
  // closed; what is sent afterwards fails.
  void Release();

  const std::string label;

  std::mutex mu;
  Ref<GstWebRTCDataChannel> channel;    // none once released
  std::vector<SignalHandler> handlers;  // of the channel's signals
  bool open = false;
  bool closed = false;
  base::Notification gone;  // notified with `closed` set
  std::function<void()> on_open;
  std::function<void(std::string)> on_message;
  std::function<void(std::string)> on_binary;
  std::function<void()> on_close;
  std::vector<std::string> pending;         // text messages that came before on_message was set
  std::vector<std::string> pending_binary;  // binary messages that came before on_binary was set
  TextAssembler assembler;
};

class PeerConnection {
 public:
  struct Config {
    std::vector<protocol::ICEServer> ice_servers;
    bool force_relay = false;
    bool include_loopback = false;
  };
  // A new webrtcbin in a playing pipeline, with the ICE servers, the transport policy and the
  // local addresses that the configuration allows. Fails at once with "peerlink: too few free
  // file descriptors (...)" or "peerlink: no usable network interface".
  [[nodiscard]] static base::Result<std::unique_ptr<PeerConnection>> Make(const Config& config);
  ~PeerConnection();  // Close
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  GstElement* Webrtc() { return webrtc_; }
  GstElement* Pipeline() { return pipeline_.get(); }

  // Receives every data channel the peer opens; set before the remote description.
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel::Impl>)> fn);
  // Ready once ICE or the connection has failed.
  const base::Notification& Failed() const { return state_->failed; }

  // Parses the offer and keeps it for AddTrack and SetRemoteOffer: webrtcbin answers a sending
  // track only when its transceiver exists before the offer is applied.
  base::Status ParseOffer(const std::string& sdp);
  // Gives the track a sending transceiver on the first offered section of its kind that the
  // master receives on, fed by an appsrc whose packets carry the offered payload type. Without
  // such a section the track stays unbound (its packets are dropped); without a format for its
  // codec the result is "peerlink: the offer has no <encoding> format we can send".
  base::Status AddTrack(const std::shared_ptr<Track>& track);
  // Applies the parsed offer as the remote description.
  base::Status SetRemoteOffer(const base::Context& ctx);
  // Creates the answer (announcing the largest message the host takes in), sets it as the local
  // description, waits until ICE gathering has completed and returns the final local SDP, which
  // carries every candidate. From then on the master's RTCP reaches the tracks.
  base::Result<std::string> AnswerWithAllCandidates(const base::Context& ctx);
  std::string Route() const;

  // Starts watching the established connection (see Session::OnStateChange); silence is measured
  // on `clock`, which must outlive the connection.
  void StartWatch(base::Clock& clock);
  void OnStateChange(std::function<void(ConnectionState)> fn);

  // Closes the tracks and the channels (the master hears of it at once), then stops the watch
  // and the pipeline; idempotent. Not from a webrtcbin callback nor from a state handler.
  void Close();

  // What callbacks share with the connection.
  struct State {
    std::mutex mu;
    bool closed = false;
    std::string route = "unknown";
    std::function<void(std::shared_ptr<DataChannel::Impl>)> on_data_channel;
    std::vector<std::shared_ptr<Track>> tracks;
    std::vector<std::shared_ptr<DataChannel::Impl>>
        channels;  // released when the connection closes
    base::Notification failed;
    base::Notification remote_closed;  // the master closed the connection (its association ended)
    base::Notification gathered;

    // The connection watch: GStreamer callbacks record, the watch task reports.
    base::Chan<ConnectionState> events{4};  // kFailed and kClosed as they are seen
    std::atomic<int64_t> last_traffic{0};   // when the peer was last heard, ns since the epoch
    base::Chan<bool> handler_set{1};
    ConnectionState state = ConnectionState::kConnected;  // last reported, under mu
    std::function<void(ConnectionState)> on_state;        // under mu
  };

 private:
  PeerConnection() = default;
  // `addresses`: the local addresses that libnice may gather on.
  base::Status ApplyConfig(const Config& config, const std::vector<std::string>& addresses);
  void ConnectRTCP();
  // Names each track's media stream, track ID and SSRCs (its own and its retransmission
  // stream's) in its section of the answer, each SSRC once.
  void AnnounceTracks(GstSDPMessage* answer);
  // Leaves in the answer only the RTCP feedback that the host acts on.
  void LimitFeedback(GstSDPMessage* answer);
  void Watch(const base::Context& ctx, base::Clock& clock);
  // Closes the channels and waits a little for the master to confirm.
  void CloseChannels(const std::vector<std::shared_ptr<DataChannel::Impl>>& channels);

  Ref<GstElement> pipeline_;
  GstElement* webrtc_ = nullptr;  // owned by pipeline_
  std::shared_ptr<State> state_ = std::make_shared<State>();
  // Everything of ours attached to the pipeline, removed first when it closes.
  BusObserver bus_observer_;
  std::vector<SignalHandler> handlers_;  // on webrtcbin, its libnice agent and its RTP sessions
  std::vector<PadProbe> probes_;
  SDPMessage offer_;
  std::vector<OfferedMedia> offered_;
  struct Taken {
    int index;  // of the offered section
    std::shared_ptr<Track> track;
  };
  std::vector<Taken> taken_;  // offered sections that carry a track
  base::CancelFunc stop_watch_;
  std::jthread watch_;
};

// Connects `fn` (a C callback whose last argument points to a copy of `data`, a shared_ptr or a
// weak_ptr) to signal `name` of `object`; the copy lives as long as the connection.
template <class P>
[[nodiscard]] SignalHandler Connect(gpointer object, const char* name, GCallback fn,
                                    const P& data) {
  const gulong id = g_signal_connect_data(
      object, name, fn, new P(data), [](gpointer p, GClosure*) { delete static_cast<P*>(p); },
      static_cast<GConnectFlags>(0));
  return SignalHandler(object, id);
}

}  // namespace kr::peerlink
