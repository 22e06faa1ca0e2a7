/*
 * Runs the receiving end of a WebRTC session as a GStreamer pipeline around one webrtcbin. Make
 * builds the pipeline, the two receiving transceivers and the data channels; Offer and then
 * ApplyAnswer negotiate, after which webrtcbin's own threads call the static callbacks here. These
 * turn pads, messages and state changes into events in Shared, which the caller reads through
 * events(). Impl owns the pipeline and the channels, while Shared is counted by reference and can
 * outlive it. Close takes the pipeline away under a lock, and from then on Offer and ApplyAnswer
 * report a closed connection.
 */
#include "tools/master/offerer.h"

#include <agent.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/base/clock.h"
#include "internal/peerlink/webrtc.h"

namespace kr::master {
namespace {

using Clock = std::chrono::steady_clock;

// What webrtcbin's callbacks share with the Offerer; each closure holds a reference, so a late
// callback finds it alive.
struct Shared {
  explicit Shared(bool png) : png(png) {}
  // Runs when the last holder lets go, which may be a callback's closure and not the Offerer.
  ~Shared() {
    if (depay != nullptr) gst_object_unref(depay);
  }

  const bool png;
  Offerer::Events events;
  // Guards depay and picture, which streaming threads write and callers read.
  std::mutex mu;
  GstElement* depay = nullptr;  // the video depayloader once the video arrived (a reference)
  // Only the newest PNG: a later one overwrites it, and LatestPicture empties it.
  std::optional<std::string> picture;
  base::Notification gathered;
  // Separate from events.closed, which a failed connection also sets: Close has to wait for the
  // channel itself.
  base::Notification control_closed;
};
using SharedPtr = std::shared_ptr<Shared>;

// The user data of each callback is a pointer to a heap-allocated shared_ptr made by Hold, not to
// Shared itself, hence the two dereferences.
Shared& From(gpointer data) { return **static_cast<SharedPtr*>(data); }

// Each Hold needs exactly one Release. GLib or GStreamer calls it when the closure, probe or
// callback table that received the pointer is destroyed.
gpointer Hold(const SharedPtr& s) { return new SharedPtr(s); }
void Release(gpointer p) { delete static_cast<SharedPtr*>(p); }

void Connect(gpointer object, const char* signal, GCallback fn, const SharedPtr& s) {
  g_signal_connect_data(
      object, signal, fn, Hold(s), [](gpointer p, GClosure*) { Release(p); },
      static_cast<GConnectFlags>(0));
}

// Receive-only H.264 as the host sends it. The PLI feedback lets the RTP session ask for a key
// frame when the depayloader requests one; the video transceiver also asks for lost packets
// again (NACK), which the host resends on an rtx stream.
constexpr char kVideoCaps[] =
    "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=96,"
    "packetization-mode=(string)1,profile-level-id=(string)42e01f,"
    "level-asymmetry-allowed=(string)1,rtcp-fb-nack-pli=(boolean)true";
// The payload number must differ from the video's, because both streams arrive on one bundled
// transport and are told apart by it.
constexpr char kAudioCaps[] =
    "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=111,"
    "encoding-params=(string)2";

// The decoder output is measured; with PNG, a leaky queue keeps the encoder on the newest
// picture when it cannot keep up with the frame rate.
constexpr char kVideoChain[] =
    "queue ! rtph264depay name=depay ! h264parse ! avdec_h264 name=dec ! ";
// The zeros switch off the queue's byte and time limits, so one buffer is the only bound and an
// older picture gives way to a newer one. The appsink does the same with finished PNGs, and
// sync=false delivers them without waiting for their timestamps.
constexpr char kPngTail[] =
    "queue leaky=downstream max-size-buffers=1 max-size-bytes=0 max-size-time=0 ! videoconvert ! "
    "pngenc compression-level=1 ! appsink name=png sync=false max-buffers=1 drop=true";
// async=false matters because the bin joins a running pipeline: the sink then does not hold up the
// state change until its first buffer arrives.
constexpr char kDiscardTail[] = "fakesink sync=false async=false";

// Returns an empty string while no local description is set. The property read yields a copy,
// which is freed here.
std::string LocalSDP(GstElement* webrtc) {
  GstWebRTCSessionDescription* local = nullptr;
  g_object_get(webrtc, "local-description", &local, nullptr);
  if (local == nullptr) return "";
  gchar* text = gst_sdp_message_as_text(local->sdp);
  std::string sdp = text;
  g_free(text);
  gst_webrtc_session_description_free(local);
  return sdp;
}

void OnGathering(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCICEGatheringState state;
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) From(data).gathered.Notify();
}

// A disconnected state is passed over, since ICE can recover from it; only failed and closed end
// the session.
void OnConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCPeerConnectionState state;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ||
      state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) {
    From(data).events.closed.Notify();
  }
}

// Takes the time at the decoder's output, before any PNG work. Removing the probe makes it fire
// once for its pad and also drops its reference to Shared.
GstPadProbeReturn OnFirstPicture(GstPad*, GstPadProbeInfo*, gpointer data) {
  From(data).events.first_picture.TrySend(Clock::now());
  return GST_PAD_PROBE_REMOVE;
}

GstFlowReturn OnPngSample(GstAppSink* sink, gpointer data) {
  Shared& s = From(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  // There is no sample when the sink is stopping or at its end; that is not reported as a stream
  // error.
  if (sample == nullptr) return GST_FLOW_OK;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    // The bytes are copied because the mapping ends before the picture is used.
    std::string png(reinterpret_cast<const char*>(map.data), map.size);
    gst_buffer_unmap(buffer, &map);
    {
      std::lock_guard lock(s.mu);
      s.picture = std::move(png);
    }
    // Sent after the picture is stored, so a reader that wakes up finds it. When the channel is
    // full a wake-up is already waiting: three pictures before the first read leave one signal and
    // the third picture.
    s.events.picture.TrySend(true);
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// A stream from the host: video is decoded (and encoded as PNG when asked), sound discarded.
void OnPadAdded(GstElement* webrtc, GstPad* pad, gpointer data) {
  // Sink pads are announced by the same signal and carry nothing from the host.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  Shared& s = From(data);
  GstCaps* caps = gst_pad_get_current_caps(pad);
  // A pad may not have fixed caps yet; the query then tells what it can carry, which is enough to
  // read the media type.
  if (caps == nullptr) caps = gst_pad_query_caps(pad, nullptr);
  const gchar* media = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media");
  const bool video = media != nullptr && std::string_view(media) == "video";
  gst_caps_unref(caps);

  const std::string description = video
                                      ? std::string(kVideoChain) + (s.png ? kPngTail : kDiscardTail)
                                      : std::string("queue ! ") + kDiscardTail;
  GError* err = nullptr;
  // TRUE gives the bin a ghost pad for its unlinked input, which is the "sink" pad fetched below.
  GstElement* bin = gst_parse_bin_from_description(description.c_str(), TRUE, &err);
  if (bin == nullptr) {
    s.events.errors.TrySend(std::string("master: media: ") + (err ? err->message : "no decoder"));
    g_clear_error(&err);
    return;
  }
  GstElement* pipeline = GST_ELEMENT(gst_element_get_parent(webrtc));
  gst_bin_add(GST_BIN(pipeline), bin);
  gst_object_unref(pipeline);
  if (video) {
    GstElement* dec = gst_bin_get_by_name(GST_BIN(bin), "dec");
    GstPad* out = gst_element_get_static_pad(dec, "src");
    // The probe gets its own reference to Shared, released when the probe goes away.
    gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER, OnFirstPicture,
                      Hold(*static_cast<SharedPtr*>(data)), Release);
    gst_object_unref(out);
    gst_object_unref(dec);
    if (s.png) {
      GstElement* sink = gst_bin_get_by_name(GST_BIN(bin), "png");
      GstAppSinkCallbacks callbacks = {};
      callbacks.new_sample = OnPngSample;
      gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks,
                                 Hold(*static_cast<SharedPtr*>(data)), Release);
      gst_object_unref(sink);
    }
    // The reference from this lookup is kept in Shared for RequestKeyFrame, so it is not released
    // here like the others.
    GstElement* depay = gst_bin_get_by_name(GST_BIN(bin), "depay");
    std::lock_guard lock(s.mu);
    // A second video stream takes over from the first, whose reference would otherwise leak.
    if (s.depay != nullptr) gst_object_unref(s.depay);
    s.depay = depay;
  }
  GstPad* in = gst_element_get_static_pad(bin, "sink");
  if (gst_pad_link(pad, in) != GST_PAD_LINK_OK) {
    s.events.errors.TrySend("master: media: cannot link the incoming stream");
  }
  gst_object_unref(in);
  // New elements start in the NULL state and would refuse data; this brings them to the pipeline's
  // state, so it comes after the bin has been added and linked.
  gst_element_sync_state_with_parent(bin);
}

void OnControlOpen(GstWebRTCDataChannel*, gpointer data) {
  From(data).events.control_open.Notify();
}
void OnControlClose(GstWebRTCDataChannel*, gpointer data) {
  // Releases a Close that is waiting for the host; the line below tells the caller's task.
  From(data).control_closed.Notify();
  From(data).events.closed.Notify();
}
// An empty message can arrive as a null pointer and is passed on as an empty string.
void OnControlMessage(GstWebRTCDataChannel*, const gchar* text, gpointer data) {
  From(data).events.control.TrySend(text != nullptr ? text : "");
}
void OnFilesOpen(GstWebRTCDataChannel*, gpointer data) { From(data).events.files_open.Notify(); }
void OnFilesMessage(GstWebRTCDataChannel*, const gchar* text, gpointer data) {
  From(data).events.files.TrySend(text != nullptr ? text : "");
}
// One waiting signal is enough, so a send to the full channel loses nothing: the reader looks at
// FilesBuffered for the actual amount.
void OnFilesLow(GstWebRTCDataChannel*, gpointer data) {
  From(data).events.files_drained.TrySend(true);
}

void OnBusMessage(GstMessage* message, gpointer data) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* err = nullptr;
    gst_message_parse_error(message, &err, nullptr);
    From(data).events.errors.TrySend(std::string("master: media: ") +
                                     (err != nullptr ? err->message : "error"));
    g_clear_error(&err);
  }
}

// GStreamer 1.22's sctpenc retries a message the association does not take until its sink pad is
// flushing, holding that pad's stream lock, and stopping the pipeline waits for the lock: the
// master could hang at a session's end. A flush coming up from sctpenc's source pad lets every
// such send go first.
void FlushSctpEncoders(GstElement* pipeline) {
  // The search is recursive because the encoder sits inside webrtcbin, not directly in the
  // pipeline.
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
  auto flush = [](const GValue* item, gpointer) {
    auto* element = GST_ELEMENT(g_value_get_object(item));
    GstElementFactory* factory = gst_element_get_factory(element);
    // Elements are matched by factory, as their own names are generated.
    if (factory == nullptr || g_strcmp0(GST_OBJECT_NAME(factory), "sctpenc") != 0) return;
    if (GstPad* src = gst_element_get_static_pad(element, "src")) {
      gst_pad_send_event(src, gst_event_new_flush_start());
      gst_object_unref(src);
    }
  };
  while (gst_iterator_foreach(it, flush, nullptr) == GST_ITERATOR_RESYNC) gst_iterator_resync(it);
  gst_iterator_free(it);
}

}  // namespace

// How long Close waits for the host to acknowledge the closing of "control".
constexpr auto kCloseLimit = std::chrono::seconds(2);

struct Offerer::Impl {
  SharedPtr shared;
  std::mutex mu;  // guards pipeline and webrtc against Close
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;  // owned by pipeline
  // Both channels are released by the destructor and not by Close, so a send after Close still has
  // an object to call and can return an error.
  GstWebRTCDataChannel* control = nullptr;
  GstWebRTCDataChannel* files = nullptr;
  peerlink::BusObserver bus_observer;  // until the pipeline has stopped
  // Joined on destruction, so destroying an Offerer soon after Make may wait until the plugins
  // have loaded.
  std::jthread decoder_loader;

  // Also cleans up when Make returns early: control is then possibly still null, and Close skips
  // the farewell.
  ~Impl() {
    Close();
    if (control != nullptr) g_object_unref(control);
    if (files != nullptr) g_object_unref(files);
  }
  // The lock is taken twice and not held while waiting for the host, so Webrtc() is not blocked
  // meanwhile. If two calls overlap, the one that takes the pipeline in the second section stops
  // it and the other returns.
  void Close(Farewell farewell = Farewell::kSay) {
    {
      std::lock_guard lock(mu);
      if (pipeline == nullptr) return;
    }
    // Stopping the pipeline tells the host nothing; closing "control" first does, and lets it
    // end the session at once instead of waiting to notice the silence.
    if (farewell == Farewell::kSay && control != nullptr) {
      GstWebRTCDataChannelState state;
      g_object_get(control, "ready-state", &state, nullptr);
      // A channel that never opened has nobody to acknowledge its closing, and waiting for that
      // would only use up the time limit.
      if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
        gst_webrtc_data_channel_close(files);
        gst_webrtc_data_channel_close(control);
        auto [ctx, cancel] =
            base::WithTimeout(base::Context::Background(), base::RealClock(), kCloseLimit);
        (void)shared->control_closed.WaitForNotification(ctx);
        cancel();
      }
    }
    GstElement* p;
    {
      std::lock_guard lock(mu);
      p = pipeline;
      pipeline = nullptr;
      webrtc = nullptr;
    }
    if (p == nullptr) return;
    // Must come before the state change, which is the step that can hang.
    FlushSctpEncoders(p);
    // Returns once the streaming threads have stopped; the observer and the last pipeline
    // reference go only after that.
    gst_element_set_state(p, GST_STATE_NULL);
    bus_observer = {};
    gst_object_unref(p);
  }
  // webrtcbin with a reference, or nullptr once closed.
  GstElement* Webrtc() {
    // The reference is taken under the lock, so a Close on another thread cannot free the element
    // between the check and its use.
    std::lock_guard lock(mu);
    return webrtc != nullptr ? GST_ELEMENT(gst_object_ref(webrtc)) : nullptr;
  }
};

namespace {

struct Unref {
  void operator()(GstElement* e) const { gst_object_unref(e); }
};
using ElementRef = std::unique_ptr<GstElement, Unref>;

// Below this many bytes queued on "files", the channel says it drained.
constexpr guint64 kFilesLowWater = 256 * 1024;

base::Status Closed() { return base::Status::Closed("master: connection closed"); }

// The label serves only the error text, as in "master: data channel control: not sent" when no
// reason is given.
base::Status SendText(GstWebRTCDataChannel* channel, const char* label, const std::string& text) {
  GError* err = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(channel, text.c_str(), &err)) {
    std::string why = err != nullptr ? err->message : "not sent";
    g_clear_error(&err);
    return base::Status::Error(std::string("master: data channel ") + label + ": " + why);
  }
  return base::Status::OK();
}

}  // namespace

Offerer::Offerer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Offerer::~Offerer() = default;

base::Result<std::unique_ptr<Offerer>> Offerer::Make(const Config& config) {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
  auto impl = std::make_unique<Impl>();
  // The decoder's plugins load while candidates are gathered and the host answers, not once the
  // video arrives.
  impl->decoder_loader = std::jthread([] {
    // Each element is created and dropped at once; what remains is the loaded plugin.
    for (const char* name : {"rtph264depay", "h264parse", "avdec_h264"}) {
      if (GstElement* e = gst_element_factory_make(name, nullptr)) {
        // A new element has a floating reference; sinking it first makes it an ordinary one that
        // can be released.
        gst_object_unref(gst_object_ref_sink(e));
      }
    }
  });
  impl->shared = std::make_shared<Shared>(config.png);
  const SharedPtr& shared = impl->shared;
  impl->pipeline = gst_pipeline_new(nullptr);
  GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (webrtc == nullptr) return base::Status::Error("master: webrtcbin is not available");
  gst_bin_add(GST_BIN(impl->pipeline), webrtc);
  // Borrowed: the bin took ownership of the element when it was added.
  impl->webrtc = webrtc;
  impl->bus_observer = peerlink::BusObserver(impl->pipeline, OnBusMessage, Hold(shared), Release);

  // All media and both data channels share one transport, so a single set of candidates serves
  // them.
  g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  if (base::Status st = peerlink::SetICEServers(webrtc, config.ice_servers); !st.ok()) return st;
  // UPnP off: it would open SSDP sockets on every interface. With loopback_only, libnice gathers
  // on 127.0.0.1 alone.
  GObject* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  NiceAgent* agent = nullptr;
  // The property is looked up first because another ICE implementation may not have it; agent then
  // stays null and Make fails below.
  if (ice != nullptr && g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) {
    g_object_get(ice, "agent", &agent, nullptr);
  }
  if (ice != nullptr) g_object_unref(ice);
  if (agent == nullptr) return base::Status::Error("master: webrtcbin has no libnice agent");
  // Connectivity checks as keep-alives: a host that vanished without closing shows as failed.
  g_object_set(agent, "upnp", FALSE, "ice-tcp", FALSE, "keepalive-conncheck", TRUE, nullptr);
  if (config.loopback_only) {
    NiceAddress addr;
    nice_address_init(&addr);
    nice_address_set_from_string(&addr, "127.0.0.1");
    nice_agent_add_local_address(agent, &addr);
  }
  g_object_unref(agent);

  // Connected before the pipeline starts and before any offer exists, so no state change or pad is
  // missed.
  Connect(webrtc, "pad-added", G_CALLBACK(OnPadAdded), shared);
  Connect(webrtc, "notify::ice-gathering-state", G_CALLBACK(OnGathering), shared);
  Connect(webrtc, "notify::connection-state", G_CALLBACK(OnConnectionState), shared);
  // The order sets that of the media sections in the offer: video, then sound.
  for (const char* text : {kVideoCaps, kAudioCaps}) {
    GstCaps* caps = gst_caps_from_string(text);
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_signal_emit_by_name(webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY,
                          caps, &transceiver);
    gst_caps_unref(caps);
    if (transceiver == nullptr) return base::Status::Error("master: cannot add a transceiver");
    // Comparing pointers is enough, since the loop variable holds the very address of the
    // constant.
    if (text == kVideoCaps) g_object_set(transceiver, "do-nack", TRUE, nullptr);
    gst_object_unref(transceiver);
  }
  // webrtcbin accepts data channels only once it has left the NULL state, so this precedes their
  // creation.
  if (gst_element_set_state(impl->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return base::Status::Error("master: cannot start the WebRTC pipeline");
  }

  // Created before Offer is called, so that the offer includes a section for data.
  g_signal_emit_by_name(webrtc, "create-data-channel", "control", nullptr, &impl->control);
  g_signal_emit_by_name(webrtc, "create-data-channel", "files", nullptr, &impl->files);
  if (impl->control == nullptr || impl->files == nullptr) {
    return base::Status::Error("master: cannot create the data channels");
  }
  Connect(impl->control, "on-open", G_CALLBACK(OnControlOpen), shared);
  Connect(impl->control, "on-close", G_CALLBACK(OnControlClose), shared);
  Connect(impl->control, "on-message-string", G_CALLBACK(OnControlMessage), shared);
  Connect(impl->files, "on-open", G_CALLBACK(OnFilesOpen), shared);
  Connect(impl->files, "on-message-string", G_CALLBACK(OnFilesMessage), shared);
  Connect(impl->files, "on-buffered-amount-low", G_CALLBACK(OnFilesLow), shared);
  // The signal comes when the queue falls to 262144 bytes or less from above, not while it stays
  // below.
  g_object_set(impl->files, "buffered-amount-low-threshold", kFilesLowWater, nullptr);
  return std::unique_ptr<Offerer>(new Offerer(std::move(impl)));
}

Offerer::Events& Offerer::events() { return impl_->shared->events; }

// Needs a running pipeline and blocks in up to three waits, each of which ends early with ctx.
base::Result<std::string> Offerer::Offer(const base::Context& ctx) {
  ElementRef webrtc(impl_->Webrtc());
  if (!webrtc) return Closed();
  auto reply = peerlink::Await(ctx, "master", "create offer", [&](GstPromise* p) {
    g_signal_emit_by_name(webrtc.get(), "create-offer", nullptr, p);
  });
  if (!reply.ok()) return reply.status();
  GstWebRTCSessionDescription* offer = nullptr;
  // The promise can succeed without a reply; offer then stays null and is reported below.
  if (*reply) {
    gst_structure_get(reply->get(), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
  }
  if (offer == nullptr) return base::Status::Error("master: create offer: no offer");
  auto set = peerlink::Await(ctx, "master", "set local description", [&](GstPromise* p) {
    g_signal_emit_by_name(webrtc.get(), "set-local-description", offer, p);
  });
  // Freed before the result is checked, so that both outcomes release it.
  gst_webrtc_session_description_free(offer);
  if (!set.ok()) return set.status();

  GstWebRTCICEGatheringState gathering;
  g_object_get(webrtc.get(), "ice-gathering-state", &gathering, nullptr);
  // Gathering starts with the local description and may already be complete, in which case there
  // is nothing to wait for.
  if (gathering != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE &&
      !impl_->shared->gathered.WaitForNotification(ctx)) {
    return ctx.Err();
  }
  // Read back from webrtcbin because the offer created above predates the candidates.
  std::string sdp = LocalSDP(webrtc.get());
  if (sdp.empty()) return base::Status::Error("master: no local description");
  return sdp;
}

base::Status Offerer::ApplyAnswer(const base::Context& ctx, const std::string& sdp) {
  ElementRef webrtc(impl_->Webrtc());
  if (!webrtc) return Closed();
  GstSDPMessage* msg = nullptr;
  gst_sdp_message_new_from_text(sdp.c_str(), &msg);
  if (msg == nullptr) return base::Status::Error("master: the answer is not a session description");
  // The description takes over msg, so freeing the description is enough.
  GstWebRTCSessionDescription* answer =
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg);
  auto reply = peerlink::Await(ctx, "master", "set remote description", [&](GstPromise* p) {
    g_signal_emit_by_name(webrtc.get(), "set-remote-description", answer, p);
  });
  gst_webrtc_session_description_free(answer);
  return reply.status();
}

base::Status Offerer::SendControl(const std::string& text) {
  return SendText(impl_->control, "control", text);
}

base::Status Offerer::SendFilesText(const std::string& text) {
  return SendText(impl_->files, "files", text);
}

base::Status Offerer::SendFilesData(std::span<const char> data) {
  // Copies the data, so the caller may reuse its buffer as soon as this returns.
  GBytes* bytes = g_bytes_new(data.data(), data.size());
  GError* err = nullptr;
  const gboolean sent = gst_webrtc_data_channel_send_data_full(impl_->files, bytes, &err);
  g_bytes_unref(bytes);
  if (!sent) {
    std::string why = err != nullptr ? err->message : "not sent";
    g_clear_error(&err);
    return base::Status::Error("master: data channel files: " + why);
  }
  return base::Status::OK();
}

uint64_t Offerer::FilesBuffered() {
  guint64 amount = 0;
  g_object_get(impl_->files, "buffered-amount", &amount, nullptr);
  return amount;
}

bool Offerer::RequestKeyFrame() {
  GstElement* depay;
  {
    std::lock_guard lock(impl_->shared->mu);
    depay = impl_->shared->depay;
    if (depay == nullptr) return false;
    // With its own reference the event can be sent outside the lock, even if a new stream replaces
    // the depayloader meanwhile.
    gst_object_ref(depay);
  }
  GstPad* src = gst_element_get_static_pad(depay, "src");
  // An event sent to a source pad travels upstream, towards the RTP session. No running time is
  // given, which asks for the key frame as soon as possible.
  const gboolean sent = gst_pad_send_event(
      src, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
  gst_object_unref(src);
  gst_object_unref(depay);
  return sent;
}

std::optional<std::string> Offerer::LatestPicture() {
  std::lock_guard lock(impl_->shared->mu);
  std::optional<std::string> out = std::move(impl_->shared->picture);
  // Moving from an optional leaves it engaged; without the reset the next call would return a
  // moved-from string instead of none.
  impl_->shared->picture.reset();
  return out;
}

void Offerer::Close(Farewell farewell) { impl_->Close(farewell); }

}  // namespace kr::master
