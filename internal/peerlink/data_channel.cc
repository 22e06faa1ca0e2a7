#include <optional>
#include <utility>

#include "internal/peerlink/webrtc.h"

namespace kr::peerlink {

namespace {

using ImplPtr = std::shared_ptr<DataChannel::Impl>;

void HandleOpen(GstWebRTCDataChannel*, gpointer data) {
  DataChannel::Impl& c = **static_cast<ImplPtr*>(data);
  std::function<void()> fn;
  {
    std::lock_guard lock(c.mu);
    if (c.open) return;
    c.open = true;
    fn = std::move(c.on_open);
  }
  if (fn) fn();
}

void HandleClose(GstWebRTCDataChannel*, gpointer data) {
  DataChannel::Impl& c = **static_cast<ImplPtr*>(data);
  std::function<void()> fn;
  {
    std::lock_guard lock(c.mu);
    if (c.closed) return;
    c.closed = true;
    fn = std::move(c.on_close);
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
  DataChannel::Impl& c = **static_cast<ImplPtr*>(data);
  std::function<void(std::string)> fn;
  std::optional<std::string> message;
  {
    std::lock_guard lock(c.mu);
    message = c.assembler.Add(text != nullptr ? text : "");
    if (!message) return;
    fn = Deliver(c.on_message, c.pending, *message);
  }
  if (fn) fn(std::move(*message));
}

void HandleData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  DataChannel::Impl& c = **static_cast<ImplPtr*>(data);
  std::string message;
  if (bytes != nullptr) {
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
  for (;;) {
    std::vector<std::string> batch;
    {
      std::lock_guard lock(c.mu);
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

DataChannel::Impl::Impl(GstWebRTCDataChannel* c)
    : channel(GST_WEBRTC_DATA_CHANNEL(g_object_ref(c))) {
  gchar* l = nullptr;
  g_object_get(channel, "label", &l, nullptr);
  label = l != nullptr ? l : "";
  g_free(l);
}

DataChannel::Impl::~Impl() { g_object_unref(channel); }

void DataChannel::Impl::Watch(const std::shared_ptr<Impl>& self) {
  ConnectShared(self->channel, "on-open", G_CALLBACK(HandleOpen), self);
  ConnectShared(self->channel, "on-close", G_CALLBACK(HandleClose), self);
  ConnectShared(self->channel, "on-message-string", G_CALLBACK(HandleMessage), self);
  ConnectShared(self->channel, "on-message-data", G_CALLBACK(HandleData), self);
  // The channel may have opened (or closed) before the handlers were connected.
  GstWebRTCDataChannelState state;
  g_object_get(self->channel, "ready-state", &state, nullptr);
  if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
    std::lock_guard lock(self->mu);
    self->open = true;
  } else if (state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) {
    std::lock_guard lock(self->mu);
    self->closed = true;
  }
}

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
  std::string copy(text);
  GError* err = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(impl_->channel, copy.c_str(), &err)) {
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

void DataChannel::Close() { gst_webrtc_data_channel_close(impl_->channel); }

}  // namespace kr::peerlink
