/*
 * Connects a GStreamer WebRTC data channel's signals to the handlers that users set on a
 * DataChannel. The signal callbacks reach the shared Impl through a weak reference, change its
 * state under its mutex, and call the user's handler only after unlocking. A message that finds no
 * handler is queued, and SetHandler hands the queue over before it installs the handler.
 * Impl::Watch connects the signals, and Impl::Release gives up the channel and reports the close;
 * Send and Close do their work on a reference of their own.
 */
#include <optional>
#include <utility>

#include "internal/peerlink/webrtc.h"

namespace kr::peerlink {

namespace {

using ImplPtr = std::shared_ptr<DataChannel::Impl>;
using WeakImpl = std::weak_ptr<DataChannel::Impl>;

// g_object_get hands over a copy of the label, which `owned` holds until the returned string has
// been made from it. A null label becomes an empty string.
std::string LabelOf(GstWebRTCDataChannel* channel) {
  gchar* label = nullptr;
  g_object_get(channel, "label", &label, nullptr);
  const Text owned(label);
  return label != nullptr ? label : "";
}

// The channel's Impl, or none when it is gone.
ImplPtr From(gpointer data) { return static_cast<WeakImpl*>(data)->lock(); }

// Marks the channel closed and returns the handler to call (after unlocking), once.
std::function<void()> ClosedLocked(DataChannel::Impl& c) {
  // Both the on-close signal and Release come through here. Whichever is second gets an empty
  // function, so on_close is not called twice.
  if (c.closed) return nullptr;
  c.closed = true;
  c.gone.Notify();
  return std::move(c.on_close);
}

void HandleOpen(GstWebRTCDataChannel*, gpointer data) {
  ImplPtr impl = From(data);
  if (!impl) return;
  DataChannel::Impl& c = *impl;
  std::function<void()> fn;
  {
    std::lock_guard lock(c.mu);
    // `open` may already be true, from an earlier signal or from the state that Watch read; then
    // there is nothing left to report.
    if (c.open) return;
    c.open = true;
    fn = std::move(c.on_open);
  }
  if (fn) fn();
}

void HandleClose(GstWebRTCDataChannel*, gpointer data) {
  ImplPtr impl = From(data);
  if (!impl) return;
  std::function<void()> fn;
  {
    std::lock_guard lock(impl->mu);
    fn = ClosedLocked(*impl);
  }
  if (fn) fn();
}

// Hands `message` to `handler`, or keeps it in `pending` until there is one. Called with c.mu
// held; returns the handler to call (after unlocking) when there is one.
std::function<void(std::string)> Deliver(const std::function<void(std::string)>& handler,
                                         std::vector<std::string>& pending, std::string& message) {
  if (!handler) pending.push_back(std::move(message));
  return handler;
}

void HandleMessage(GstWebRTCDataChannel*, const gchar* text, gpointer data) {
  ImplPtr impl = From(data);
  if (!impl) return;
  DataChannel::Impl& c = *impl;
  std::function<void(std::string)> fn;
  std::optional<std::string> message;
  {
    std::lock_guard lock(c.mu);
    // The assembler keeps its progress between signals, so it is used under the lock. While it has
    // no message to give, the signal ends here without a delivery.
    message = c.assembler.Add(text != nullptr ? text : "");
    if (!message) return;
    fn = Deliver(c.on_message, c.pending, *message);
  }
  // `fn` is a copy of the handler, so it can run unlocked. When it is empty, Deliver has already
  // moved the text into `pending`.
  if (fn) fn(std::move(*message));
}

void HandleData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  ImplPtr impl = From(data);
  if (!impl) return;
  DataChannel::Impl& c = *impl;
  std::string message;
  if (bytes != nullptr) {
    // g_bytes_get_data may return null for zero bytes. The message then stays empty but is still
    // delivered.
    gsize size = 0;
    const auto* p = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    if (p != nullptr) message.assign(p, size);
  }
  std::function<void(std::string)> fn;
  {
    std::lock_guard lock(c.mu);
    fn = Deliver(c.on_binary, c.pending_binary, message);
  }
  if (fn) fn(std::move(message));
}

// Sets `slot` to `fn` after handing it what is pending, in order; messages that arrive meanwhile
// join the pending list, so the order holds.
void SetHandler(DataChannel::Impl& c, std::function<void(std::string)> DataChannel::Impl::*slot,
                std::vector<std::string> DataChannel::Impl::*pending,
                std::function<void(std::string)> fn) {
  // With A and B pending, the first pass hands over A and B. If C arrives during those calls it is
  // queued, the second pass hands it over, and the third finds the list empty and installs the
  // handler.
  for (;;) {
    std::vector<std::string> batch;
    {
      std::lock_guard lock(c.mu);
      // The emptiness check and the assignment share one lock. Otherwise a message queued between
      // them would stay in the list with a handler already set.
      if ((c.*pending).empty()) {
        c.*slot = std::move(fn);
        return;
      }
      batch.swap(c.*pending);
    }
    for (std::string& m : batch) fn(std::move(m));
  }
}

}  // namespace

DataChannel::Impl::Impl(GstWebRTCDataChannel* c) : label(LabelOf(c)), channel(Hold(c)) {}

void DataChannel::Impl::Watch(const std::shared_ptr<Impl>& self) {
  // Holding the lock until the state has been read makes callbacks on other threads wait, so they
  // don't see a half-finished setup.
  std::lock_guard lock(self->mu);
  if (!self->channel) return;  // released already
  // Impl owns the channel, so a strong reference held by the channel's signal handlers would form
  // a cycle and keep both alive.
  const WeakImpl weak = self;
  GstWebRTCDataChannel* c = self->channel.get();
  self->handlers.push_back(Connect(c, "on-open", G_CALLBACK(HandleOpen), weak));
  self->handlers.push_back(Connect(c, "on-close", G_CALLBACK(HandleClose), weak));
  self->handlers.push_back(Connect(c, "on-message-string", G_CALLBACK(HandleMessage), weak));
  self->handlers.push_back(Connect(c, "on-message-data", G_CALLBACK(HandleData), weak));
  // The channel may have opened (or closed) before the handlers were connected.
  GstWebRTCDataChannelState state;
  g_object_get(c, "ready-state", &state, nullptr);
  if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) self->open = true;
  if (state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) self->closed = true;
}

// Returns a reference of the caller's own, so the channel stays valid after unlocking even if
// Release runs meanwhile. It is null once Release has taken the channel.
Ref<GstWebRTCDataChannel> DataChannel::Impl::Channel() {
  std::lock_guard lock(mu);
  return channel ? Hold(channel.get()) : nullptr;
}

void DataChannel::Impl::Release() {
  // The handlers and the channel are moved into these locals so that they are destroyed after the
  // lock is released and the close handler has run.
  std::vector<SignalHandler> gone;
  Ref<GstWebRTCDataChannel> released;
  std::function<void()> fn;
  {
    std::lock_guard lock(mu);
    gone.swap(handlers);
    released = std::move(channel);
    on_open = nullptr;
    fn = ClosedLocked(*this);
  }
  if (fn) fn();
}

// Keeps `fn` for HandleOpen, replacing an earlier one, or calls it at once on the caller's thread
// when the channel has already opened.
void DataChannel::Impl::OnOpen(std::function<void()> fn) {
  {
    std::lock_guard lock(mu);
    if (!open) {
      on_open = std::move(fn);
      return;
    }
  }
  fn();
}

DataChannel::DataChannel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
DataChannel::~DataChannel() = default;

const std::string& DataChannel::Label() const { return impl_->label; }

base::Status DataChannel::Send(std::string_view text) {
  Ref<GstWebRTCDataChannel> channel = impl_->Channel();
  if (!channel) return base::Status::Closed("peerlink: data channel " + impl_->label + ": closed");
  // A string_view need not end in a NUL, which the C function needs.
  std::string copy(text);
  GError* err = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(channel.get(), copy.c_str(), &err)) {
    std::string why = err != nullptr ? err->message : "not sent";
    g_clear_error(&err);
    return base::Status::Error("peerlink: data channel " + impl_->label + ": " + why);
  }
  return base::Status::OK();
}

void DataChannel::OnMessage(std::function<void(std::string)> fn) {
  SetHandler(*impl_, &Impl::on_message, &Impl::pending, std::move(fn));
}

void DataChannel::OnBinary(std::function<void(std::string)> fn) {
  SetHandler(*impl_, &Impl::on_binary, &Impl::pending_binary, std::move(fn));
}

// A handler set after the close is called at once, so the event isn't missed.
void DataChannel::OnClose(std::function<void()> fn) {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->closed) {
      impl_->on_close = std::move(fn);
      return;
    }
  }
  fn();
}

// Only asks the channel to close; `closed` is set and on_close called by HandleClose or Release.
// After Release this does nothing.
void DataChannel::Close() {
  if (Ref<GstWebRTCDataChannel> channel = impl_->Channel()) {
    gst_webrtc_data_channel_close(channel.get());
  }
}

}  // namespace kr::peerlink
