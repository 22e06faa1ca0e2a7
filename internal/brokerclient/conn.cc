/*
 * Runs a WebSocket client connection, plain or over TLS, behind calls that block their caller.
 * Opening parses the URL, creates a private I/O thread, then resolves, connects and upgrades on
 * it. After that, callers post work to that thread, which alone touches the socket, the write
 * queue and the flags, so these need no lock. Reads, writes and closing wait for their outcome on
 * a channel or notification, while a read loop returns at once and calls back on the I/O thread.
 * An interrupted read or a failed write drops the connection, and the first recorded cause is what
 * later operations report.
 */
#include "internal/brokerclient/conn.h"

#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <chrono>
#include <deque>
#include <thread>

#include "internal/base/chan.h"
#include "internal/base/notification.h"

namespace kr::brokerclient {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

// Bounds the wait for the closing handshake, and with it how long Close can block on a silent
// broker.
constexpr auto kCloseLimit = std::chrono::seconds(5);

struct URL {
  bool tls = false;
  std::string host;         // without brackets; what the certificate must name
  std::string port;         // decimal
  std::string host_header;  // the URL's authority
  std::string target;       // path and query
};

base::Result<URL> ParseURL(std::string_view url) {
  const auto bad = [&](std::string_view why) {
    return base::Status::Error("brokerclient: invalid broker URL \"" + std::string(url) +
                               "\": " + std::string(why));
  };
  URL u;
  std::string_view rest;
  if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else if (url.starts_with("wss://")) {
    u.tls = true;
    rest = url.substr(6);
  } else {
    return bad("the scheme must be ws or wss");
  }
  // The fragment is cut first, so a "/" or "?" after "#" cannot be taken for the start of the
  // target. Without a "#", find gives npos and the whole rest is kept.
  rest = rest.substr(0, rest.find('#'));
  const size_t end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, end);
  u.target = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (u.target.front() == '?') u.target.insert(0, "/");
  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    return bad("missing or unsupported host");
  }
  u.host_header = authority;
  std::string_view host = authority, port;
  // An IPv6 literal contains colons itself, so the port is looked for only after the closing
  // bracket.
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("unclosed \"[\"");
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("bad port");
      port = after.substr(1);
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return bad("missing host");
  u.host = host;
  if (port.empty()) {
    u.port = u.tls ? "443" : "80";
  } else {
    int n = 0;
    for (char c : port) {
      // Testing n before the multiplication keeps it from overflowing on long digit strings: n is
      // at most 65535 here, so the next value is at most 655359. For "655360" n reaches 65536
      // after five digits and the sixth is refused; "65536" alone is caught after the loop.
      if (!std::isdigit(static_cast<unsigned char>(c)) || n > 65535) return bad("bad port");
      n = n * 10 + (c - '0');
    }
    if (n < 1 || n > 65535) return bad("bad port");
    u.port = port;
  }
  return u;
}

// An error text in the system's lower-case form.
std::string Describe(const beast::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

using Handler = std::function<void(beast::error_code)>;
using SizeHandler = std::function<void(beast::error_code, size_t)>;

// The Beast WebSocket stream, over plain TCP or TLS. Used on the I/O thread only.
class Socket {
 public:
  virtual ~Socket() = default;
  // Connects, runs the TLS handshake when there is one, then the WebSocket upgrade.
  virtual void AsyncOpen(const tcp::resolver::results_type& addrs, const URL& u, Handler h) = 0;
  virtual void AsyncRead(beast::flat_buffer& buffer, SizeHandler h) = 0;
  virtual bool GotText() const = 0;
  // The text is not copied, so it must stay alive until the handler runs.
  virtual void AsyncWrite(std::string_view text, SizeHandler h) = 0;
  virtual void AsyncClose(uint16_t code, const std::string& reason, Handler h) = 0;
  // The close frame the broker sent: "status 1000 bye".
  virtual std::string PeerClose() const = 0;
  // Drops the TCP connection; pending operations complete with errors.
  virtual void Abort() = 0;
};

// One template covers both transports: Next is the layer under the WebSocket, and get_lowest_layer
// reaches the TCP stream in either case. The requires clauses leave each instantiation with just
// the constructor that fits it.
template <bool kTLS>
class WsSocket final : public Socket {
  using Next = std::conditional_t<kTLS, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  WsSocket(net::io_context& ioc, size_t limit) requires(!kTLS) : ws_(ioc) {
    // A longer incoming message fails the read with message_too_big, which Failure turns into its
    // own text.
    ws_.read_message_max(limit);
  }
  WsSocket(net::io_context& ioc, ssl::context& tls, size_t limit) requires(kTLS) : ws_(ioc, tls) {
    ws_.read_message_max(limit);
  }

  void AsyncOpen(const tcp::resolver::results_type& addrs, const URL& u, Handler h) override {
    // The URL is captured by value because the handlers run after this call has returned.
    beast::get_lowest_layer(ws_).async_connect(addrs, [this, u, h](beast::error_code ec,
                                                                   const tcp::endpoint&) {
      if (ec) return h(ec);
      // Signalling messages are small and wait for answers: send each at once.
      beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ec);
      if constexpr (kTLS) {
        // make_address is used purely as a test: an error in not_ip means that the host is a name,
        // so it goes into the handshake.
        beast::error_code not_ip;
        net::ip::make_address(u.host, not_ip);
        // Server name indication carries host names only, never addresses.
        if (not_ip && !SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), u.host.c_str())) {
          return h(beast::error_code(static_cast<int>(::ERR_get_error()),
                                     net::error::get_ssl_category()));
        }
        // Chain verification alone would accept a valid certificate issued for another host; this
        // callback also matches it against u.host. It must be installed before the handshake
        // starts.
        ws_.next_layer().set_verify_callback(ssl::host_name_verification(u.host), ec);
        if (ec) return h(ec);
        ws_.next_layer().async_handshake(ssl::stream_base::client,
                                         [this, u, h](beast::error_code ec) {
                                           if (ec) return h(ec);
                                           Upgrade(u, h);
                                         });
      } else {
        Upgrade(u, h);
      }
    });
  }

  void AsyncRead(beast::flat_buffer& buffer, SizeHandler h) override {
    ws_.async_read(buffer, std::move(h));
  }
  bool GotText() const override { return ws_.got_text(); }
  void AsyncWrite(std::string_view text, SizeHandler h) override {
    ws_.text(true);
    ws_.async_write(net::buffer(text.data(), text.size()), std::move(h));
  }
  void AsyncClose(uint16_t code, const std::string& reason, Handler h) override {
    websocket::close_reason r;
    r.code = code;
    r.reason = reason;
    ws_.async_close(r, std::move(h));
  }
  std::string PeerClose() const override {
    const websocket::close_reason& r = ws_.reason();
    std::string s = "status " + std::to_string(r.code);
    if (!r.reason.empty()) s += " " + std::string(r.reason.data(), r.reason.size());
    return s;
  }
  void Abort() override { beast::get_lowest_layer(ws_).close(); }

 private:
  void Upgrade(const URL& u, const Handler& h) {
    // Beast's suggested client settings put a time limit on the upgrade, so they have to be set
    // before the handshake begins.
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    ws_.async_handshake(u.host_header, u.target, [h](beast::error_code ec) { h(ec); });
  }

  websocket::stream<Next> ws_;
};

}  // namespace

struct Conn::Impl {
  // One queued message. It is shared between the waiting caller and the I/O thread, so either can
  // let go first, and the channel has room for the single outcome.
  struct WriteOp {
    std::string text;
    bool started = false;  // I/O thread only
    base::Chan<base::Status> done{1};
  };

  Impl() : thread([this] { ioc.run(); }) {}
  ~Impl() { ioc.stop(); }  // the thread member then joins; members after it still exist

  // Everything below runs on the I/O thread.

  // Drops the connection; `why` becomes the error of every later operation.
  void Drop(base::Status why) {
    // The first cause wins; errors that merely follow from the abort do not replace it.
    if (broken.ok()) broken = std::move(why);
    resolver.cancel();
    close_timer.cancel();
    socket->Abort();
  }

  base::Status Failure(std::string_view op, const beast::error_code& ec) const {
    // After a drop, ec usually just says that the operation was aborted, so the recorded cause is
    // returned instead, whatever op is.
    if (!broken.ok()) return broken;
    if (ec == websocket::error::closed) {
      return base::Status::Closed("brokerclient: " + std::string(op) +
                                  ": websocket closed: " + socket->PeerClose());
    }
    if (ec == websocket::error::message_too_big) {
      return base::Status::Error("brokerclient: " + std::string(op) + ": message too big");
    }
    return base::Status::Error("brokerclient: " + std::string(op) + ": " + Describe(ec));
  }

  void ReadOne(std::function<void(base::Result<Frame>)> done) {
    // Beast allows one outstanding read per stream, and the buffer is shared too, so a new read
    // must not start before the previous one has completed.
    socket->AsyncRead(buffer, [this, done](beast::error_code ec, size_t) {
      if (ec) return done(Failure("read", ec));
      Frame f{socket->GotText(), beast::buffers_to_string(buffer.data())};
      // The payload has been copied into the frame by now; without consuming it, the next message
      // would be appended to this one.
      buffer.consume(buffer.size());
      done(std::move(f));
    });
  }

  void Loop(std::shared_ptr<std::function<bool(base::Result<Frame>)>> on_frame) {
    ReadOne([this, on_frame](base::Result<Frame> f) {
      // Saved before f is moved from. An error is still handed to on_frame once, as its last call,
      // whatever it returns.
      const bool more = f.ok();
      if ((*on_frame)(std::move(f)) && more) Loop(on_frame);
    });
  }

  // Sends the queue one message at a time, since Beast forbids overlapping writes. It is
  // re-entered from each completion, and writing stays true until the queue is empty.
  void WriteNext() {
    if (writes.empty()) {
      writing = false;
      return;
    }
    writing = true;
    auto op = writes.front();
    op->started = true;
    // Capturing op keeps its text alive for the whole write, even if the caller has given up.
    socket->AsyncWrite(op->text, [this, op](beast::error_code ec, size_t) {
      // The front is still op: new messages go to the back, and Abandon does not erase a started
      // one.
      writes.pop_front();
      if (ec) {
        const base::Status s = Failure("write", ec);
        Drop(s);
        op->done.TrySend(s);
      } else {
        op->done.TrySend(base::Status::OK());
      }
      // Also runs after a failure: the remaining messages then fail in turn on the dropped socket,
      // so their callers are released with the recorded cause.
      WriteNext();
    });
  }

  void Enqueue(const std::shared_ptr<WriteOp>& op) {
    if (!broken.ok()) {
      op->done.TrySend(broken);
      return;
    }
    writes.push_back(op);
    if (!writing) WriteNext();
  }

  void Abandon(const std::shared_ptr<WriteOp>& op, const base::Status& why) {
    if (op->started) {
      // Completion pops it; a frame cut in half leaves the stream unusable.
      if (!op->done.Ready()) Drop(base::Status::Error("brokerclient: write: " + why.text()));
      return;
    }
    // Not yet sent, so it can be withdrawn without harm to the stream. Nothing is erased if
    // Enqueue had refused it.
    std::erase(writes, op);
  }

  void StartClose(uint16_t code, const std::string& reason) {
    // A later call keeps the first code and reason, and its caller waits for the same
    // notification.
    if (closing) return;
    closing = true;
    if (!broken.ok()) {
      closed.Notify();
      return;
    }
    close_timer.expires_after(kCloseLimit);
    close_timer.async_wait([this](beast::error_code ec) {
      // Dropping makes the pending close complete with an error, and that completion is what
      // notifies the waiters. A cancelled timer arrives here with an error set and does nothing.
      if (!ec) Drop(base::Status::Error("brokerclient: close: no answer from the broker"));
    });
    socket->AsyncClose(code, reason, [this](beast::error_code) {
      close_timer.cancel();
      closed.Notify();
    });
  }

  net::io_context ioc;
  // Keeps ioc.run() from returning while no operation is pending, for instance before the first
  // post or between calls.
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(ioc);
  // Declared before the socket, so it is destroyed after the TLS stream built from it.
  std::unique_ptr<ssl::context> tls;
  tcp::resolver resolver{ioc};
  std::unique_ptr<Socket> socket;
  net::steady_timer close_timer{ioc};
  beast::flat_buffer buffer;
  std::deque<std::shared_ptr<WriteOp>> writes;
  bool writing = false;
  bool closing = false;
  base::Status broken;
  base::Notification closed;  // once Close has finished
  std::jthread thread;        // last: runs the members above
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() = default;

base::Result<std::unique_ptr<Conn>> Conn::Open(const base::Context& ctx, std::string_view url,
                                               const TLSConfig& tls, size_t read_limit) {
  base::Result<URL> u = ParseURL(url);
  if (!u.ok()) return u.status();
  auto impl = std::make_unique<Impl>();
  if (u->tls) {
    impl->tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    beast::error_code ec;
    // The context is set up before the socket is made, because OpenSSL copies the verify mode into
    // each connection when that is created.
    impl->tls->set_verify_mode(ssl::verify_peer, ec);
    if (!ec && tls.ca_file.empty()) {
      impl->tls->set_default_verify_paths(ec);
    } else if (!ec) {
      // A given CA file takes the place of the system's trust store; the two are not combined.
      impl->tls->load_verify_file(tls.ca_file, ec);
    }
    if (ec) {
      return base::Status::Error("brokerclient: trust store " + tls.ca_file + ": " + Describe(ec));
    }
    impl->socket = std::make_unique<WsSocket<true>>(impl->ioc, *impl->tls, read_limit);
  } else {
    impl->socket = std::make_unique<WsSocket<false>>(impl->ioc, read_limit);
  }

  auto result = std::make_shared<base::Chan<base::Status>>(1);
  const std::string prefix = "brokerclient: dial " + std::string(url) + ": ";
  // The handlers can hold a raw pointer: on an early return, destroying impl stops the I/O thread
  // and joins it before the other members go.
  net::post(impl->ioc, [p = impl.get(), u = *u, result, prefix] {
    p->resolver.async_resolve(
        u.host, u.port,
        [p, u, result, prefix](beast::error_code ec, tcp::resolver::results_type addrs) {
          if (ec) {
            result->TrySend(base::Status::Error(prefix + Describe(ec)));
            return;
          }
          p->socket->AsyncOpen(addrs, u, [result, prefix](beast::error_code ec) {
            result->TrySend(ec ? base::Status::Error(prefix + Describe(ec)) : base::Status::OK());
          });
        });
  });
  if (base::WaitAny(ctx, {result.get()}) < 0) return ctx.Err();
  const base::Status s = *result->TryRecv();
  if (!s.ok()) return s;
  return std::unique_ptr<Conn>(new Conn(std::move(impl)));
}

base::Result<Frame> Conn::Read(const base::Context& ctx) {
  auto result = std::make_shared<base::Chan<base::Result<Frame>>>(1);
  Impl* p = impl_.get();
  net::post(p->ioc, [p, result] {
    p->ReadOne([result](base::Result<Frame> f) { result->TrySend(std::move(f)); });
  });
  if (base::WaitAny(ctx, {result.get()}) < 0) {
    // The pending read is ended by dropping the whole connection, so later reads and writes fail
    // with this context's error.
    net::post(p->ioc, [p, why = ctx.Err()] { p->Drop(why); });
    return ctx.Err();
  }
  return std::move(*result->TryRecv());
}

// on_frame runs on the I/O thread. It must not call Read, Write or Close, which would wait for
// work that this same thread has to do.
void Conn::ReadLoop(std::function<bool(base::Result<Frame>)> on_frame) {
  Impl* p = impl_.get();
  auto fn = std::make_shared<std::function<bool(base::Result<Frame>)>>(std::move(on_frame));
  net::post(p->ioc, [p, fn] { p->Loop(fn); });
}

base::Status Conn::Write(const base::Context& ctx, std::string text) {
  auto op = std::make_shared<Impl::WriteOp>();
  op->text = std::move(text);
  Impl* p = impl_.get();
  net::post(p->ioc, [p, op] { p->Enqueue(op); });
  if (base::WaitAny(ctx, {&op->done}) < 0) {
    // Whether the message can still be withdrawn depends on op->started, which belongs to the I/O
    // thread, so the decision is posted there.
    net::post(p->ioc, [p, op, why = ctx.Err()] { p->Abandon(op, why); });
    return ctx.Err();
  }
  return *op->done.TryRecv();
}

// Blocks without a context; the close timer bounds the handshake. On a connection already dropped,
// it returns as soon as the I/O thread has handled the request.
void Conn::Close(uint16_t code, std::string reason) {
  Impl* p = impl_.get();
  net::post(p->ioc, [p, code, reason = std::move(reason)] { p->StartClose(code, reason); });
  (void)p->closed.WaitForNotification(base::Context::Background());
}

}  // namespace kr::brokerclient
