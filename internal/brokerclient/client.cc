/*
 * Logs a device in to the broker, then shares one connection between calling threads, which write
 * requests, and a reading thread, which sorts what arrives. Dial reads the two login frames itself
 * and starts the reading loop last. Request files a one-place reply queue in `pending` under its
 * reference, and OnFrame delivers the message with that reference there. Finish ends it all: it
 * stores the reason before it wakes anyone, so whoever finds `done` ready can read why.
 */
#include "internal/brokerclient/client.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include "internal/base/encoding.h"
#include "internal/brokerclient/conn.h"

namespace kr::brokerclient {
namespace {

constexpr auto kLoginLimit = std::chrono::seconds(15);

// The message in a text frame, or nothing for a binary frame or one that does not decode.
std::optional<protocol::Message> Parse(const Frame& f) {
  if (!f.text) return std::nullopt;
  base::Result<protocol::Message> m = protocol::Message::Decode(f.data);
  if (!m.ok()) return std::nullopt;
  return std::move(*m);
}

}  // namespace

// The reading thread holds a plain pointer to this, so the object must stay at one address and
// outlive that thread.
struct Client::Impl {
  // Runs on the reading thread for every frame; false ends the loop.
  bool OnFrame(base::Result<Frame> f) {
    if (!f.ok()) return Finish(f.status());
    if (!f->text) return Finish(base::Status::Error("brokerclient: binary message"));
    base::Result<protocol::Message> m = protocol::Message::Decode(f->data);
    if (!m.ok()) return Finish(m.status().Wrap("brokerclient: invalid message"));
    if (m->type == "signal") {
      Signal s{std::move(m->from), std::move(m->from_key), std::move(m->payload)};
      // Must not wait for room: a blocked reading thread would also hold up the replies that
      // requests wait for.
      if (!filter || filter(s)) signals.TrySend(std::move(s));
      return true;
    }
    // A shared copy, because Request may give up and unregister between the unlock and the
    // TrySend.
    std::shared_ptr<base::Chan<protocol::Message>> waiter;
    {
      std::lock_guard lock(mu);
      // A reference that nobody waits for any more finds nothing, and the message is dropped.
      if (auto it = pending.find(m->ref); it != pending.end()) waiter = it->second;
    }
    if (waiter) waiter->TrySend(std::move(*m));
    return true;
  }

  // Returns false for OnFrame to pass on, which ends the reading loop.
  bool Finish(base::Status why) {
    {
      std::lock_guard lock(mu);
      err = std::move(why);
    }
    done.Notify();
    signals.Close();
    return false;
  }

  base::Status ClosedError() const {
    std::lock_guard lock(mu);
    return base::Status::Closed("brokerclient: connection closed: " + err.text());
  }

  // Sends m under the next reference and waits for the reply of type `want`.
  base::Result<protocol::Message> Request(const base::Context& ctx, protocol::Message m,
                                          std::string_view want) {
    // The counter is atomic, so requests made at once get different references; the first one is
    // "1".
    m.ref = std::to_string(++refs);
    // One place is enough for the reply, and lets the reading thread leave it without waiting.
    auto reply = std::make_shared<base::Chan<protocol::Message>>(1);
    {
      std::lock_guard lock(mu);
      // Registered before the write, since the reply can arrive before Write returns.
      pending[m.ref] = reply;
    }
    // Takes the entry out on every way out of Request. It refers to m.ref, so m must not be moved
    // from while this lives.
    struct Unregister {
      Impl* self;
      const std::string& ref;
      ~Unregister() {
        std::lock_guard lock(self->mu);
        self->pending.erase(ref);
      }
    } unregister{this, m.ref};

    base::Result<std::string> text = m.Encode();
    if (!text.ok()) return text.status();
    if (base::Status s = conn->Write(ctx, std::move(*text)); !s.ok()) return s;
    // The reply is listed first, so one that arrived just before the connection ended still
    // counts; an ended ctx goes before both.
    const int ready = base::WaitAny(ctx, {reply.get(), &done});
    if (ready < 0) return ctx.Err();
    if (ready == 1) return ClosedError();
    protocol::Message r = std::move(*reply->TryRecv());
    if (r.type == "error") return Error{r.code, r.message}.ToStatus();
    if (r.type != want) {
      return base::Status::Error("brokerclient: unexpected " +
                                 base::EncodeJSON(base::OrderedJson(r.type)) + " reply");
    }
    return r;
  }

  std::string device_id;
  SignalFilter filter;  // only the reading thread calls it
  mutable std::mutex ice_mu;
  std::vector<protocol::ICEServer> ice_servers;  // guarded by ice_mu
  std::atomic<uint64_t> refs{0};
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<base::Chan<protocol::Message>>> pending;  // mu
  base::Status err;                                                               // mu
  base::Chan<Signal> signals{kSignalQueue};
  base::Notification done;
  std::unique_ptr<Conn> conn;  // last: its reading thread uses the members above
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() { Close(); }

base::Result<std::unique_ptr<Client>> Client::Dial(const base::Context& ctx, std::string_view url,
                                                   const identity::Identity& id,
                                                   std::string_view role, std::string_view name,
                                                   base::Clock& clock, const TLSConfig& tls,
                                                   SignalFilter filter) {
  base::Result<std::unique_ptr<Conn>> conn = Conn::Open(ctx, url, tls, protocol::kMaxMessage);
  if (!conn.ok()) return conn.status();
  // The limit starts once the connection is open; Open itself runs under ctx alone.
  auto [hctx, cancel] = base::WithTimeout(ctx, clock, kLoginLimit);
  struct CancelOnExit {
    base::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  // Any failure below returns, and dropping the Conn closes the connection at once.
  base::Result<Frame> first = (*conn)->Read(hctx);
  if (!first.ok()) return first.status();
  std::optional<protocol::Message> challenge = Parse(*first);
  if (!challenge || challenge->type != "challenge" || challenge->nonce.empty()) {
    return base::Status::Error("brokerclient: expected challenge");
  }

  protocol::Message hello;
  hello.type = "hello";
  hello.public_key = id.PublicKeyString();
  // The signature covers the fixed context text followed by the nonce, so it is bound to this
  // challenge and this purpose.
  hello.signature =
      base::Base64URLEncode(id.Sign(std::string(protocol::kHelloContext) + challenge->nonce));
  hello.role = role;
  hello.name = name;
  hello.version = 1;
  base::Result<std::string> text = hello.Encode();
  if (!text.ok()) return text.status();
  if (base::Status s = (*conn)->Write(hctx, std::move(*text)); !s.ok()) return s;

  base::Result<Frame> second = (*conn)->Read(hctx);
  if (!second.ok()) return second.status();
  std::optional<protocol::Message> welcome = Parse(*second);
  if (welcome && welcome->type == "error") {
    return Error{welcome->code, welcome->message}.ToStatus();
  }
  // The broker must confirm the ID that follows from our own key; a welcome for another device is
  // refused.
  if (!welcome || welcome->type != "welcome" ||
      welcome->device_id != identity::DeviceID(id.public_key)) {
    return base::Status::Error("brokerclient: unexpected welcome");
  }

  auto impl = std::make_unique<Impl>();
  impl->device_id = std::move(welcome->device_id);
  impl->filter = std::move(filter);
  impl->ice_servers = std::move(welcome->ice_servers);
  impl->conn = std::move(*conn);
  Impl* p = impl.get();
  // Started last: OnFrame may run from here on, and it uses the members set above without a lock.
  p->conn->ReadLoop([p](base::Result<Frame> f) { return p->OnFrame(std::move(f)); });
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

base::Status Client::Send(const base::Context& ctx, std::string_view to,
                          const base::OrderedJson& payload) {
  protocol::Message m;
  m.type = "signal";
  m.to = to;
  m.payload = base::EncodeJSON(payload);
  base::Result<protocol::Message> r = impl_->Request(ctx, std::move(m), "ack");
  return r.status();
}

base::Result<std::vector<protocol::ICEServer>> Client::RefreshICE(const base::Context& ctx) {
  protocol::Message m;
  m.type = "ice";
  base::Result<protocol::Message> r = impl_->Request(ctx, std::move(m), "ice");
  if (!r.ok()) return r.status();
  // Locked only after the reply is in, so ICEServers does not wait on the network, and a failed
  // request has left the old list alone.
  std::lock_guard lock(impl_->ice_mu);
  impl_->ice_servers = std::move(r->ice_servers);
  return impl_->ice_servers;
}

std::vector<protocol::ICEServer> Client::ICEServers() const {
  std::lock_guard lock(impl_->ice_mu);
  return impl_->ice_servers;
}

base::Chan<Signal>& Client::Signals() { return impl_->signals; }

base::Result<Signal> Client::NextSignal(const base::Context& ctx) {
  auto signal = impl_->signals.Recv(ctx);
  // A signal or ctx's own error goes back as it is; only the closed queue is explained further.
  if (signal.ok() || signal.status().code() != base::Status::Code::kClosed) return signal;
  // The queue closes with the connection; the connection's reason says more.
  base::Status why = Err();
  if (why.ok()) return signal;
  return why;
}

const base::Notification& Client::Done() const { return impl_->done; }

base::Status Client::Err() const {
  std::lock_guard lock(impl_->mu);
  return impl_->err;
}

const std::string& Client::DeviceID() const { return impl_->device_id; }

void Client::Close() {
  // Called again, this finds `done` already notified. Called from the filter, it would wait for
  // the very thread it runs on.
  impl_->conn->Close(1000, "bye");
  (void)impl_->done.WaitForNotification(base::Context::Background());
}

}  // namespace kr::brokerclient
