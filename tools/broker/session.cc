/*
 * Runs one client connection from accept to close: the TLS handshake if configured, the HTTP
 * upgrade, the login by signed challenge, then a loop that reads a message, answers or relays it,
 * and reads again when the rate allows. The handlers share their state without a lock because they
 * run on one strand; Deliver and Replace may come from other threads and post their work to it.
 * Outgoing frames are counted against a byte limit, queued and written one at a time. Pending
 * operations own the session, and End tears it down once.
 */
#include "tools/broker/session.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <deque>
#include <optional>
#include <variant>

#include "internal/base/encoding.h"
#include "internal/identity/identity.h"
#include "internal/protocol/message.h"
#include "tools/broker/login.h"
#include "tools/broker/web.h"

namespace kr::broker {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

constexpr size_t kHeaderLimit = 8192;  // bytes of the HTTP upgrade request
constexpr size_t kKeepBuffer = 8192;   // read buffer kept between messages; larger ones shrink

// Returns 43 characters made from 32 random bytes, or an empty string when the random generator
// fails. OnAccepted ends the connection in that case and sends no challenge.
std::string NewNonce() {
  unsigned char b[32];
  if (RAND_bytes(b, sizeof b) != 1) return "";
  return base::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

std::string Describe(const beast::error_code& ec) {
  std::string m = ec.message();
  // The text follows a prefix such as "read: ", so its first letter is made lower case. The cast
  // to unsigned char is needed because tolower is undefined for negative values other than EOF.
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

protocol::Message ErrorReply(std::string ref, std::string code, std::string message) {
  protocol::Message m;
  m.type = "error";
  m.ref = std::move(ref);
  m.code = std::move(code);
  m.message = std::move(message);
  return m;
}

// kTLS chooses at compile time what lies under the WebSocket: a TLS stream or plain TCP. Objects
// must be made with make_shared, because nearly every operation calls shared_from_this to keep the
// session alive until its handler has run.
template <bool kTLS>
class Session final : public Peer, public std::enable_shared_from_this<Session<kTLS>> {
  using Next = std::conditional_t<kTLS, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  Session(tcp::socket s, const Env& env) requires(!kTLS)
      : env_(env), ex_(s.get_executor()), ws_(std::move(s)) {}
  Session(tcp::socket s, const Env& env) requires(kTLS)
      : env_(env), ex_(s.get_executor()), ws_(std::move(s), *env.tls) {}
  // Pending handlers can be destroyed without being run, and then End is not called, so the timers
  // are stopped here as well.
  ~Session() override { StopTimers(); }

  void Start() {
    beast::error_code ec;
    // The peer may be gone already. The address then stays empty, which only affects the log.
    const tcp::endpoint ep = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
    if (!ec) addr_ = ep.address().to_string() + ":" + std::to_string(ep.port());
    // Signals are small and someone waits for each: send them at once.
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ec);
    // Moves to the strand; from here on the session's state is touched there. The posted handler
    // is also the session's first owner once Serve returns.
    net::post(ex_, [self = this->shared_from_this()] { self->Handshake(); });
  }

  // Peer; called from any thread.
  bool Deliver(std::shared_ptr<const std::string> frame) override {
    auto self = this->shared_from_this();
    // Bytes are reserved on the caller's thread, so the sender learns at once whether the frame
    // was taken. True means accepted for sending, not written or received.
    if (!Reserve(frame->size())) {
      net::post(ex_, [self] { self->SlowReader(); });
      return false;
    }
    net::post(ex_, [self, frame = std::move(frame)] { self->Push(frame); });
    return true;
  }

  void Replace() override {
    net::post(ex_, [self = this->shared_from_this()] {
      self->CloseAfterWrites(4000, "replaced by a new login");
    });
  }

 private:
  // Everything below runs on the session's strand.

  void Handshake() {
    // The timer starts before the TLS handshake, so one limit covers TLS, the HTTP request and the
    // hello together.
    login_timer_ = After(env_.cfg->login_timeout, &Session::OnLoginTimeout);
    if constexpr (kTLS) {
      ws_.next_layer().async_handshake(ssl::stream_base::server,
                                       [self = this->shared_from_this()](beast::error_code ec) {
                                         if (ec) return self->End(self->Failure("tls", ec));
                                         self->ReadRequest();
                                       });
    } else {
      ReadRequest();
    }
  }

  void ReadRequest() {
    // The parser is a member because it must outlive the asynchronous read. With empty_body, a
    // request that carries a body fails to parse and ends the connection.
    parser_ = std::make_unique<http::request_parser<http::empty_body>>();
    parser_->header_limit(kHeaderLimit);
    http::async_read(
        ws_.next_layer(), buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnRequest(ec); });
  }

  void OnRequest(beast::error_code ec) {
    if (ec) return End(Failure("http", ec));
    req_ = std::make_unique<http::request<http::empty_body>>(parser_->release());
    parser_.reset();
    // The query is cut off before comparing: "/ws?v=1" becomes "/ws". Without a '?', find returns
    // npos and substr keeps the whole target.
    const std::string_view target(req_->target().data(), req_->target().size());
    if (target.substr(0, target.find('?')) != "/ws" || !websocket::is_upgrade(*req_)) {
      return AnswerPlain();
    }
    // The timeouts limit the opening and closing handshakes and detect idle peers that have
    // vanished. Like the size limit, they are set before the accept so that they hold from the
    // first message.
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(protocol::kMaxMessage);
    ws_.async_accept(*req_, [self = this->shared_from_this()](beast::error_code ec) {
      // The accept reads the request, so it can be freed only here.
      self->req_.reset();
      if (ec) return self->End(self->Failure("websocket", ec));
      self->OnAccepted();
    });
  }

  // A request that is not the broker's WebSocket: the browser master's files, or 404.
  void AnswerPlain() {
    auto res = std::make_shared<WebResponse>(AnswerWebRequest(*req_));
    req_.reset();
    // The handler holds res because async_write keeps only a reference to it. The connection ends
    // whether or not the write succeeded.
    http::async_write(ws_.next_layer(), *res,
                      [self = this->shared_from_this(), res](beast::error_code, size_t) {
                        self->End(base::Status::Error("not a broker request"));
                      });
  }

  void OnAccepted() {
    nonce_ = NewNonce();
    if (nonce_.empty()) return End(base::Status::Error("no random nonce"));
    protocol::Message challenge;
    challenge.type = "challenge";
    challenge.nonce = nonce_;
    Reply(challenge);
    // The first message goes to OnHello and later ones to OnMessage, so nothing is relayed for a
    // device that has not logged in.
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->OnHello(ec);
    });
  }

  void OnHello(beast::error_code ec) {
    if (ec) return End(Failure("read", ec));
    std::optional<protocol::Message> m = TakeMessage();
    // A binary frame or undecodable text leaves m empty and is refused without calling CheckHello.
    std::variant<Login, Refusal> verdict =
        m ? CheckHello(*m, nonce_) : Refusal{"bad_hello", "expected hello"};
    if (const Refusal* r = std::get_if<Refusal>(&verdict)) {
      env_.cfg->log.Warn("login refused", {{"addr", addr_}, {"code", r->code}});
      Reply(ErrorReply("", r->code, r->message));
      // The login timer is still running here, so a refused client that delays the close is cut
      // off when it fires.
      return CloseAfterWrites(static_cast<uint16_t>(websocket::close_code::policy_error),
                              "login refused");
    }
    Login& login = std::get<Login>(verdict);
    id_ = login.device_id;
    key_ = login.key;
    logged_in_ = true;
    if (login_timer_) login_timer_->Stop();
    // Once registered, the session may get signals from other threads. Those frames are posted to
    // the strand and so queue behind the welcome, which this handler queues directly. Replace only
    // posts too, so the new login does not wait for the old connection to close.
    if (std::shared_ptr<Peer> old = env_.hub->Register(id_, this->shared_from_this())) {
      old->Replace();
    }
    env_.cfg->log.Info("login", {{"id", identity::FormatID(id_)},
                                 {"role", login.role},
                                 {"name", login.name},
                                 {"addr", addr_}});
    protocol::Message welcome;
    welcome.type = "welcome";
    welcome.device_id = id_;
    AddICE(welcome);
    Reply(welcome);
    tokens_ = env_.cfg->burst;
    last_ = env_.cfg->clock->Now();
    ReadNext();
  }

  // Reads the next message once the rate allows it.
  void ReadNext() {
    if (closing_) return;
    const base::Time now = env_.cfg->clock->Now();
    // Without this check a clock that went backwards would take tokens away. At a rate of 100, a
    // gap of 50 ms earns 5 tokens; the total is capped at burst.
    if (now > last_) {
      const double earned = std::chrono::duration<double>(now - last_).count() * env_.cfg->rate;
      tokens_ = std::min(env_.cfg->burst, tokens_ + earned);
    }
    last_ = now;
    if (tokens_ < 1) {
      // With 0.25 tokens at a rate of 100, the wait is 0.75 / 100 = 7.5 ms. ceil rounds up so that
      // the timer does not fire before the token is earned.
      const std::chrono::duration<double> wait((1 - tokens_) / env_.cfg->rate);
      pause_timer_ = After(std::chrono::ceil<base::Duration>(wait), &Session::Resume);
      // No read is pending now, so something else must own the session until it resumes.
      hold_.expires_at(net::steady_timer::time_point::max());
      hold_.async_wait([self = this->shared_from_this()](beast::error_code) {});
      return;
    }
    tokens_ -= 1;
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->OnMessage(ec);
    });
  }

  void Resume() {
    // Cancelling completes the wait and drops its hold on the session; the posted call to Resume
    // owns the session meanwhile.
    hold_.cancel();
    tokens_ = std::max(tokens_, 1.0);  // the pause lasted until one message was earned
    // The pause has already been paid out as one token, so counting starts again from now.
    // Otherwise ReadNext would credit the same time twice.
    last_ = env_.cfg->clock->Now();
    ReadNext();
  }

  void OnMessage(beast::error_code ec) {
    if (ec) return End(Failure("read", ec));
    if (!ws_.got_text()) {
      // Returning without ReadNext ends the read loop, so a binary frame costs the client its
      // connection, while bad text below only gets an error reply.
      buffer_.consume(buffer_.size());
      return CloseAfterWrites(static_cast<uint16_t>(websocket::close_code::unknown_data),
                              "binary message");
    }
    std::optional<protocol::Message> m = TakeMessage();
    if (!m) {
      Reply(ErrorReply("", "bad_request", "invalid message"));
    } else if (m->type == "signal") {
      Relay(*m);
    } else if (m->type == "ice") {
      protocol::Message r;
      r.type = "ice";
      r.ref = m->ref;
      AddICE(r);
      Reply(r);
    } else {
      Reply(ErrorReply(m->ref, "bad_request", "unexpected message type"));
    }
    // The next read starts only after this message is handled, so there is one read at a time and
    // a client's messages are handled in order. If a reply above ended the session, ReadNext sees
    // closing_ and stops.
    ReadNext();
  }

  // The message in the read buffer (nothing for a binary frame or text that does not decode),
  // leaving the buffer empty.
  std::optional<protocol::Message> TakeMessage() {
    std::optional<protocol::Message> m;
    if (ws_.got_text()) {
      // A flat_buffer keeps its bytes in one piece, so they can be viewed as a string. The view is
      // valid only until consume, so decoding comes first.
      const auto data = buffer_.data();
      base::Result<protocol::Message> r = protocol::Message::Decode(
          std::string_view(static_cast<const char*>(data.data()), data.size()));
      if (r.ok()) m = std::move(*r);
    }
    buffer_.consume(buffer_.size());
    if (buffer_.capacity() > kKeepBuffer) buffer_.shrink_to_fit();
    return m;
  }

  void Relay(protocol::Message& m) {
    if (m.to.size() != 9 || m.payload.empty()) {
      return Reply(ErrorReply(m.ref, "bad_request", "a signal needs a device ID and a payload"));
    }
    // Used for an unknown device and for a full queue alike. It needs m.to and m.ref, so only the
    // payload may be moved out of m.
    const auto offline = [&] {
      Reply(ErrorReply(m.ref, "offline", "device " + m.to + " is not online"));
    };
    std::shared_ptr<Peer> target = env_.hub->Find(m.to);
    if (!target) return offline();
    protocol::Message out;
    out.type = "signal";
    out.from = id_;  // never what the sender wrote
    out.from_key = key_;
    out.payload = std::move(m.payload);
    base::Result<std::string> text = out.Encode();
    if (!text.ok()) return Reply(ErrorReply(m.ref, "bad_request", "invalid payload"));
    // The size is checked again because the broker adds the sender's ID and key, which can push a
    // signal that was within the limit when read over it.
    if (text->size() > protocol::kMaxMessage) {
      return Reply(ErrorReply(m.ref, "too_large", "signal too large"));
    }
    if (!target->Deliver(std::make_shared<const std::string>(std::move(*text)))) return offline();
    // The ack says that the signal was queued for the target, not that the target has read it.
    protocol::Message ack;
    ack.type = "ack";
    ack.ref = m.ref;
    Reply(ack);
  }

  void AddICE(protocol::Message& m) const {
    m.ice_servers = ICEServers(env_.cfg->ice, id_, env_.cfg->clock->Now());
    // The lifetime is sent only along with servers, in whole seconds. The list depends on id_, so
    // the login has to set that first.
    if (!m.ice_servers.empty()) {
      m.ice_ttl = std::chrono::duration_cast<std::chrono::seconds>(env_.cfg->ice.ttl).count();
    }
  }

  void Reply(const protocol::Message& m) {
    base::Result<std::string> text = m.Encode();
    if (!text.ok()) return;
    auto frame = std::make_shared<const std::string>(std::move(*text));
    // Replies count against the same limit as relayed signals, so a client that keeps asking
    // without reading is cut off too. This may end the session inside Reply; callers can carry on
    // because later steps check the flags End sets.
    if (!Reserve(frame->size())) return SlowReader();
    Push(frame);
  }

  // Counts bytes against the queue limit; any thread.
  bool Reserve(size_t n) {
    size_t cur = queued_.load();
    do {
      // Checking and adding must be one atomic step, or two senders could both pass. With a limit
      // of 1048576 and 1040000 queued, two frames of 6000 bytes compete: one brings the total to
      // 1046000, and the other retries with that value and is refused.
      if (cur + n > env_.cfg->max_queued) return false;
    } while (!queued_.compare_exchange_weak(cur, cur + n));
    return true;
  }

  // The frame's bytes must be reserved already. No data may follow a close frame, so a late frame
  // is dropped and its bytes are given back.
  void Push(const std::shared_ptr<const std::string>& frame) {
    if (ended_ || close_started_) {
      queued_ -= frame->size();
      return;
    }
    out_.push_back(frame);
    if (!writing_) WriteNext();
  }

  void WriteNext() {
    if (out_.empty()) {
      writing_ = false;
      // A close that was requested during a write is carried out here, once the queue has drained.
      if (close_ && !close_started_ && !ended_) DoClose();
      return;
    }
    writing_ = true;
    ws_.text(true);
    // Beast allows one write at a time, which writing_ ensures. The frame stays at the front of
    // the queue until the handler runs because the write uses its bytes in place.
    ws_.async_write(net::buffer(*out_.front()),
                    [self = this->shared_from_this()](beast::error_code ec, size_t) {
                      self->queued_ -= self->out_.front()->size();
                      self->out_.pop_front();
                      if (ec) return self->End(self->Failure("write", ec));
                      if (!self->ended_) self->WriteNext();
                    });
  }

  void CloseAfterWrites(uint16_t code, std::string reason) {
    // The first close wins; a later one does not change the code or reason.
    if (close_ || ended_) return;
    closing_ = true;
    close_.emplace(code);
    // Keep reasons short: a WebSocket control frame holds 125 bytes, two of them for the code,
    // which leaves 123.
    close_->reason = reason;
    if (!writing_) DoClose();
  }

  void DoClose() {
    close_started_ = true;
    ws_.async_close(*close_, [self = this->shared_from_this()](beast::error_code) {
      self->End(base::Status::Closed(
          "closed: " + std::string(self->close_->reason.data(), self->close_->reason.size())));
    });
  }

  void SlowReader() {
    // Several refused frames may each post this call; only the first logs and ends the session. No
    // close frame is sent, since it would have to wait behind data the device is not reading.
    if (ended_) return;
    env_.cfg->log.Warn("slow reader disconnected", {{"id", identity::FormatID(id_)}});
    End(base::Status::Error("slow reader"));
  }

  void OnLoginTimeout() {
    // Stopping a timer does not recall a call that is already posted, so this can still run after
    // a login.
    if (logged_in_ || ended_) return;
    env_.cfg->log.Warn("login timed out", {{"addr", addr_}});
    End(base::Status::Error("login timed out"));
  }

  void End(const base::Status& why) {
    // Many paths lead here, often several for one failure, so only the first call acts.
    if (ended_) return;
    ended_ = true;
    closing_ = true;
    StopTimers();
    hold_.cancel();
    if (logged_in_) {
      // Passes this along with the ID, because a newer login may hold the ID by now.
      env_.hub->Unregister(id_, this);
      env_.cfg->log.Info("logout", {{"id", identity::FormatID(id_)}, {"err", why}});
    }
    // Closing the socket makes pending operations fail. Their handlers call End again without
    // effect and release their hold on the session.
    beast::get_lowest_layer(ws_).close();
  }

  void StopTimers() {
    if (login_timer_) login_timer_->Stop();
    if (pause_timer_) pause_timer_->Stop();
  }

  // Runs fn on the strand after d on the server's clock, unless the server stops first.
  std::unique_ptr<base::TimerHandle> After(base::Duration d, void (Session::*fn)()) {
    // A weak pointer, so that a waiting timer does not keep a finished session alive. The clock
    // may call back on another thread, so fn is posted to the strand.
    std::weak_ptr<Session> weak = this->shared_from_this();
    return env_.cfg->clock->AfterFunc(d, [weak, gate = env_.gate, fn] {
      gate->Run([&] {
        if (auto s = weak.lock()) net::post(s->ex_, [s, fn] { ((*s).*fn)(); });
      });
    });
  }

  base::Status Failure(std::string_view op, const beast::error_code& ec) const {
    std::string why = std::string(op) + ": ";
    // A close by the peer is reported with its code and reason, such as "read: websocket closed:
    // status 1000"; other errors use the system's text.
    if (ec == websocket::error::closed) {
      const websocket::close_reason& r = ws_.reason();
      why += "websocket closed: status " + std::to_string(r.code);
      if (!r.reason.empty()) why += " " + std::string(r.reason.data(), r.reason.size());
    } else if (ec == websocket::error::message_too_big) {
      why += "message too big";
    } else {
      why += Describe(ec);
    }
    return base::Status::Error(why);
  }

  const Env env_;
  // Must stay declared before ws_: the constructors read the executor from the socket and then
  // move the socket into ws_, and members are initialized in declaration order. It has to be a
  // strand, as the members have no lock.
  const net::any_io_executor ex_;
  websocket::stream<Next> ws_;
  std::string addr_;
  beast::flat_buffer buffer_;
  std::unique_ptr<http::request_parser<http::empty_body>> parser_;
  std::unique_ptr<http::request<http::empty_body>> req_;
  std::string nonce_;
  std::string id_;
  std::string key_;
  bool logged_in_ = false;
  bool closing_ = false;  // no more reads
  bool ended_ = false;
  bool writing_ = false;
  bool close_started_ = false;
  // Set once a close is decided; close_started_ follows when the queue has drained and the close
  // frame is on its way.
  std::optional<websocket::close_reason> close_;
  std::deque<std::shared_ptr<const std::string>> out_;
  // Bytes reserved and not yet written or dropped, including frames still on their way to the
  // strand. Atomic because Deliver adds to it from other threads.
  std::atomic<size_t> queued_{0};
  // Messages the client may still send now. Fractions are kept, so slow earning is not lost
  // between reads.
  double tokens_ = 0;
  base::Time last_{};
  std::unique_ptr<base::TimerHandle> login_timer_;
  std::unique_ptr<base::TimerHandle> pause_timer_;
  net::steady_timer hold_{ex_};  // owns the session while reading pauses
};

}  // namespace

// Returns at once; the session owns itself through its pending handlers. env.tls selects the
// session type, and the TLS constructor dereferences it.
void Serve(tcp::socket socket, const Env& env) {
  if (env.tls) {
    std::make_shared<Session<true>>(std::move(socket), env)->Start();
  } else {
    std::make_shared<Session<false>>(std::move(socket), env)->Start();
  }
}

}  // namespace kr::broker
