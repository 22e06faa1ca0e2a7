// Owners of GLib and GStreamer resources: each releases what it holds when it goes out of scope
// (an object reference, a signal handler, a pad probe, a bus handler), so that no way out of a
// function and no order of teardown can forget one. A session that forgets one keeps its
// webrtcbin alive, and with it libnice's thread and sockets.
//
// Handlers and probes are released at once, not when their object dies: the data they hold
// (shared pointers to our state) must not wait for GStreamer to drop its last reference.
//
// Thread-safety: an owner is a plain value; each is used by the one object that holds it.
#pragma once

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <memory>
#include <utility>

namespace kr::peerlink {

// Calls Free on the pointer; the deleter of the owners below.
template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

// One reference to a GObject: an element, a pad, an object of webrtcbin or libnice.
template <class T>
using Ref = std::unique_ptr<T, FreeWith<g_object_unref>>;

// Takes over a reference that the caller was given.
template <class T>
Ref<T> Adopt(T* object) {
  return Ref<T>(object);
}

// Takes a reference of its own; a new element's floating reference becomes this one.
template <class T>
Ref<T> Hold(T* object) {
  return Ref<T>(object != nullptr ? static_cast<T*>(g_object_ref_sink(object)) : nullptr);
}

using Caps = std::unique_ptr<GstCaps, FreeWith<gst_caps_unref>>;
using Structure = std::unique_ptr<GstStructure, FreeWith<gst_structure_free>>;
using SDPMessage = std::unique_ptr<GstSDPMessage, FreeWith<gst_sdp_message_free>>;
using Description =
    std::unique_ptr<GstWebRTCSessionDescription, FreeWith<gst_webrtc_session_description_free>>;
using Promise = std::unique_ptr<GstPromise, FreeWith<gst_promise_unref>>;
using Text = std::unique_ptr<gchar, FreeWith<g_free>>;

// A handler connected to a signal of an object; disconnected when the owner goes.
class SignalHandler {
 public:
  SignalHandler() = default;
  // Keeps a reference to `object` so that the handler can always be disconnected.
  SignalHandler(gpointer object, gulong id)
      : object_(static_cast<GObject*>(g_object_ref(object))), id_(id) {}
  SignalHandler(SignalHandler&& o) noexcept
      : object_(std::move(o.object_)), id_(std::exchange(o.id_, 0)) {}
  SignalHandler& operator=(SignalHandler&& o) noexcept {
    Disconnect();
    object_ = std::move(o.object_);
    id_ = std::exchange(o.id_, 0);
    return *this;
  }
  ~SignalHandler() { Disconnect(); }

 private:
  void Disconnect() {
    if (object_ && id_ != 0) g_signal_handler_disconnect(object_.get(), id_);
    object_.reset();
    id_ = 0;
  }

  Ref<GObject> object_;
  gulong id_ = 0;
};

// A probe on a pad; removed when the owner goes.
class PadProbe {
 public:
  PadProbe(GstPad* pad, gulong id) : pad_(GST_PAD(gst_object_ref(pad))), id_(id) {}
  PadProbe(PadProbe&& o) noexcept : pad_(std::move(o.pad_)), id_(std::exchange(o.id_, 0)) {}
  PadProbe& operator=(PadProbe&&) = delete;
  ~PadProbe() {
    if (pad_ && id_ != 0) gst_pad_remove_probe(pad_.get(), id_);
  }

 private:
  Ref<GstPad> pad_;
  gulong id_ = 0;
};

// Shows every message posted on a pipeline's bus to a function, then drops it: nothing queues
// on the bus (a queued message holds its source element, and so the whole pipeline, alive).
// Unset when the owner goes.
class BusObserver {
 public:
  using Fn = void (*)(GstMessage* message, gpointer data);

  BusObserver() = default;
  // `notify` frees `data` once the observer is unset.
  BusObserver(GstElement* pipeline, Fn fn, gpointer data, GDestroyNotify notify)
      : bus_(gst_pipeline_get_bus(GST_PIPELINE(pipeline))) {
    gst_bus_set_sync_handler(bus_.get(), Observe, new Target{fn, data, notify}, Free);
  }
  BusObserver(BusObserver&&) = default;
  BusObserver& operator=(BusObserver&& o) noexcept {
    Unset();
    bus_ = std::move(o.bus_);
    return *this;
  }
  ~BusObserver() { Unset(); }

 private:
  struct Target {
    Fn fn;
    gpointer data;
    GDestroyNotify notify;
  };
  // A sync handler that drops a message owns it.
  static GstBusSyncReply Observe(GstBus*, GstMessage* message, gpointer p) {
    const auto* target = static_cast<Target*>(p);
    target->fn(message, target->data);
    gst_message_unref(message);
    return GST_BUS_DROP;
  }
  static void Free(gpointer p) {
    const auto* target = static_cast<Target*>(p);
    target->notify(target->data);
    delete target;
  }
  void Unset() {
    if (bus_) gst_bus_set_sync_handler(bus_.get(), nullptr, nullptr, nullptr);
    bus_.reset();
  }

  Ref<GstBus> bus_;
};

}  // namespace kr::peerlink
