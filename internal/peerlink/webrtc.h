// The GStreamer side of the peer link: one webrtcbin in its own pipeline per peer connection, and
// the data-channel wrapper. Only this module (and the media tracks that attach to a
// PeerConnection) include this header; everything above sees the types of peerlink.h.
//
// webrtcbin and libnice call back on their own threads. Those callbacks only record a value and
// wake our tasks through Chans; they never wait. Objects reached from callbacks are kept alive by
// the callbacks themselves (shared_ptr in the signal closure), so a late callback is harmless.
#pragma once

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/peerlink/peerlink.h"
#include "internal/protocol/message.h"

namespace kr::peerlink {

// Initialises GStreamer once per process.
void InitGStreamer();

struct DataChannel::Impl {
  explicit Impl(GstWebRTCDataChannel* channel);  // takes a reference
  ~Impl();
  // Connects the channel's signals; `self` is the shared pointer that owns this Impl.
  static void Watch(const std::shared_ptr<Impl>& self);
  // Sets the handler called once when the channel is open; at once when it already is.
  void OnOpen(std::function<void()> fn);

  GstWebRTCDataChannel* channel;
  std::string label;

  std::mutex mu;
  bool open = false;
  bool closed = false;
  std::function<void()> on_open;
  std::function<void(std::string)> on_message;
  std::function<void()> on_close;
  std::vector<std::string> pending;  // messages that came before on_message was set
};

class PeerConnection {
 public:
  struct Config {
    std::vector<protocol::ICEServer> ice_servers;
    bool force_relay = false;
    bool include_loopback = false;
  };
  // A new webrtcbin in a playing pipeline, with the ICE servers, the transport policy and the
  // local addresses that the configuration allows.
  [[nodiscard]] static base::Result<std::unique_ptr<PeerConnection>> Make(const Config& config);
  ~PeerConnection();  // Close
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  GstElement* Webrtc() { return webrtc_; }
  GstElement* Pipeline() { return pipeline_; }

  // Receives every data channel the peer opens; set before the remote description.
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel::Impl>)> fn);
  // Ready once ICE or the connection has failed.
  base::Chan<bool>& Failed() { return state_->failed; }

  base::Status SetRemoteOffer(const base::Context& ctx, const std::string& sdp);
  // Creates the answer, sets it as the local description, waits until ICE gathering has completed
  // and returns the final local SDP, which carries every candidate.
  base::Result<std::string> AnswerWithAllCandidates(const base::Context& ctx);
  std::string Route() const;
  // Stops the pipeline; idempotent. Not from a webrtcbin callback.
  void Close();

  // What callbacks share with the connection.
  struct State {
    std::mutex mu;
    std::string route = "unknown";
    std::function<void(std::shared_ptr<DataChannel::Impl>)> on_data_channel;
    base::Chan<bool> failed{1};
    base::Chan<bool> gathered{1};
  };

 private:
  PeerConnection() = default;
  base::Status ApplyConfig(const Config& config);

  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;  // owned by pipeline_
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Connects `fn` (a C callback whose last argument is a std::shared_ptr<T>*) to signal `name` of
// `object`; the closure holds a copy of `data` until it is disconnected or the object dies.
template <class T>
gulong ConnectShared(gpointer object, const char* name, GCallback fn,
                     const std::shared_ptr<T>& data) {
  return g_signal_connect_data(
      object, name, fn, new std::shared_ptr<T>(data),
      [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<T>*>(p); },
      static_cast<GConnectFlags>(0));
}

}  // namespace kr::peerlink
