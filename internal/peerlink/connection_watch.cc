// The watch over an established connection. webrtcbin 1.22 never reports "disconnected" or
// "closed" and reports "failed" only about 50 s after the peer vanished, so the watch uses signals
// of its own: ICE failure (kFailed), an SCTP association error on the bus, which is how the
// master's closing shows (kClosed), and silence: nothing received from the master (media, RTCP,
// data) for kSilenceLimit (kDisconnected, and kConnected again once it is heard).
#include <chrono>
#include <cstring>
#include <utility>

#include "internal/peerlink/webrtc.h"

namespace kr::peerlink {

namespace {

using StatePtr = std::shared_ptr<PeerConnection::State>;

constexpr base::Duration kSilenceLimit = std::chrono::seconds(5);
constexpr base::Duration kCheckPeriod = std::chrono::milliseconds(250);

int64_t Nanos(base::Time t) { return t.time_since_epoch().count(); }

struct Traffic {
  StatePtr state;
  base::Clock* clock;
};

// Every datagram from the master that is not ICE's own passes the nicesrc.
GstPadProbeReturn NoteTraffic(GstPad*, GstPadProbeInfo*, gpointer data) {
  const auto& t = *static_cast<Traffic*>(data);
  t.state->last_traffic.store(Nanos(t.clock->Now()));
  return GST_PAD_PROBE_OK;
}

bool Final(ConnectionState s) {
  return s == ConnectionState::kFailed || s == ConnectionState::kClosed;
}

}  // namespace

void PeerConnection::StartWatch(base::Clock& clock) {
  if (!pipeline_ || watch_.joinable()) return;
  state_->last_traffic.store(Nanos(clock.Now()));
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc_));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory != nullptr && std::strcmp(GST_OBJECT_NAME(factory), "nicesrc") == 0) {
      const Ref<GstPad> pad = Adopt(gst_element_get_static_pad(element, "src"));
      const gulong id = gst_pad_add_probe(
          pad.get(),
          static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
          NoteTraffic, new Traffic{state_, &clock},
          [](gpointer p) { delete static_cast<Traffic*>(p); });
      probes_.emplace_back(pad.get(), id);
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  stop_watch_ = cancel;
  watch_ = std::jthread([this, ctx = ctx, &clock] { Watch(ctx, clock); });
}

void PeerConnection::Watch(const base::Context& ctx, base::Clock& clock) {
  State& s = *state_;
  base::Ticker ticker(clock, kCheckPeriod);
  for (;;) {
    const int ready = base::WaitAny(ctx, {&s.events, &s.handler_set, &ticker.C()});
    if (ready < 0) return;
    std::function<void(ConnectionState)> fn;
    ConnectionState report;
    {
      std::lock_guard lock(s.mu);
      ConnectionState next = s.state;
      bool changed = false;
      if (ready == 0) {
        next = *s.events.TryRecv();
      } else if (ready == 1) {
        s.handler_set.TryRecv();
        changed = s.state != ConnectionState::kConnected;  // what the new handler has missed
      } else {
        ticker.C().TryRecv();
        const bool silent = Nanos(clock.Now()) - s.last_traffic.load() > kSilenceLimit.count();
        next = silent ? ConnectionState::kDisconnected : ConnectionState::kConnected;
      }
      if (!Final(s.state) && next != s.state) {
        s.state = next;
        changed = true;
      }
      if (!changed || !s.on_state) continue;
      fn = s.on_state;
      report = s.state;
    }
    fn(report);
  }
}

void PeerConnection::OnStateChange(std::function<void(ConnectionState)> fn) {
  {
    std::lock_guard lock(state_->mu);
    state_->on_state = std::move(fn);
  }
  state_->handler_set.TrySend(true);
}

}  // namespace kr::peerlink
