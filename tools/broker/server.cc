/*
 * Accepts TCP connections and hands each to Serve, on a pool of threads that run one io_context.
 * Start checks the settings, loads the TLS files, binds the socket, queues the first accept and
 * only then starts the threads. From there the accept handler keeps itself going by calling Accept
 * again. The configuration, the hub, the gate and the TLS context live in Impl, and sessions reach
 * them through Env. Destroying the Server closes the gate, stops the io_context and joins the
 * threads.
 */
#include "tools/broker/server.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cctype>
#include <thread>
#include <vector>

#include "tools/broker/hub.h"
#include "tools/broker/session.h"

namespace kr::broker {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

// Lowers the first letter, since the text follows a colon in the broker's own messages.
std::string Describe(const boost::system::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

// "host:port" or "[v6]:port" with a literal address; an empty host listens on every address.
base::Result<tcp::endpoint> ParseListen(const std::string& addr) {
  const auto bad = [&] {
    return base::Status::Error("broker: invalid listen address \"" + addr + "\"");
  };
  // The last colon splits host from port, as an IPv6 address has colons of its own: "[::1]:8443"
  // gives "[::1]" and "8443", and the brackets come off below.
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return bad();
  std::string host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // The limit of five digits comes before stoi and keeps it from overflowing; a value such as
  // 99999 then fails the comparison with 65535.
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(c); }) ||
      std::stoi(port) > 65535) {
    return bad();
  }
  boost::system::error_code ec;
  const net::ip::address ip =
      host.empty() ? net::ip::address(net::ip::address_v6::any()) : net::ip::make_address(host, ec);
  if (ec) return bad();
  return tcp::endpoint(ip, static_cast<uint16_t>(std::stoi(port)));
}

}  // namespace

// Lives on the heap and stays at one address, because handlers, threads and Env hold pointers to
// it or its members.
struct Server::Impl {
  void Accept() {
    // Each accepted socket gets a strand of its own, so the handlers of one connection do not run
    // at the same time even with several threads. Only one accept or retry is pending at a time.
    acceptor.async_accept(net::make_strand(ioc),
                          [this](boost::system::error_code ec, tcp::socket socket) {
                            if (ec == net::error::operation_aborted) return;
                            if (ec) {
                              // Out of descriptors, for instance: try again shortly rather than
                              // spin.
                              cfg.log.Warn("accept failed", {{"err", Describe(ec)}});
                              retry.expires_after(std::chrono::milliseconds(100));
                              // A cancelled wait reports an error, and the chain of accepts then
                              // ends.
                              retry.async_wait([this](boost::system::error_code ec) {
                                if (!ec) Accept();
                              });
                              return;
                            }
                            Serve(std::move(socket), env);
                            Accept();
                          });
  }

  // The order of the members matters: they are destroyed from last to first. The io_context goes
  // before the members above it, so handlers still queued are destroyed while the configuration,
  // hub and TLS context exist.
  Config cfg;
  Hub hub;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::unique_ptr<ssl::context> tls;
  Env env;
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  net::steady_timer retry{ioc};
  std::string address;  // as bound, with the port the system picked
  uint16_t port = 0;
  std::vector<std::jthread> threads;  // last: they run the members above
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  // Closing the gate first waits for a callback that is running and turns later ones away.
  // Stopping the io_context makes each run() return, and clearing the vector joins the threads,
  // since a jthread joins when destroyed.
  impl_->gate->Close();
  impl_->ioc.stop();
  impl_->threads.clear();
}

base::Result<std::unique_ptr<Server>> Server::Start(Config cfg) {
  if (base::Status s = Validate(cfg.ice); !s.ok()) return s;
  if (cfg.threads < 1 || cfg.rate <= 0 || cfg.burst < 1) {
    return base::Status::Error("broker: threads, rate and burst must be positive");
  }
  // True when exactly one of the two is set. With neither, tls stays null and the server runs
  // without TLS.
  if (cfg.cert_file.empty() != cfg.key_file.empty()) {
    return base::Status::Error("broker: TLS needs both a certificate and a key");
  }
  base::Result<tcp::endpoint> ep = ParseListen(cfg.listen);
  if (!ep.ok()) return ep.status();

  auto impl = std::make_unique<Impl>();
  impl->cfg = std::move(cfg);
  // cfg has been moved from, so the rest of this function reads the settings through c.
  const Config& c = impl->cfg;
  if (!c.cert_file.empty()) {
    impl->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    ssl::context& t = *impl->tls;
    boost::system::error_code ec;
    t.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                  ec);
    // Idle connections give their TLS buffers back: thousands of them stay cheap.
    SSL_CTX_set_mode(t.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    // An error from set_options is still in ec here and is reported with the certificate's
    // message.
    if (!ec) t.use_certificate_chain_file(c.cert_file, ec);
    if (ec) return base::Status::Error("broker: certificate " + c.cert_file + ": " + Describe(ec));
    t.use_private_key_file(c.key_file, ssl::context::pem, ec);
    if (ec) return base::Status::Error("broker: key " + c.key_file + ": " + Describe(ec));
  }
  // Filled in before Accept is called, since each new connection is served with it.
  impl->env = Env{&impl->cfg, &impl->hub, impl->gate, impl->tls.get()};

  boost::system::error_code ec;
  tcp::acceptor& a = impl->acceptor;
  a.open(ep->protocol(), ec);
  // Lets a restarted broker bind its port while old connections still linger in TIME_WAIT. Each
  // step runs only if the ones before it succeeded, so ec keeps the first error.
  if (!ec) a.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(*ep, ec);
  if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return base::Status::Error("broker: listen " + c.listen + ": " + Describe(ec));

  // Asked of the socket rather than taken from the settings, because port 0 lets the system
  // choose.
  const tcp::endpoint bound = a.local_endpoint(ec);
  if (ec) return base::Status::Error("broker: listen " + c.listen + ": " + Describe(ec));
  const std::string host = bound.address().to_string();
  impl->address =
      (bound.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(bound.port());
  impl->port = bound.port();

  auto server = std::unique_ptr<Server>(new Server(std::move(impl)));
  Impl* p = server->impl_.get();
  // An io_context with no work returns from run() at once, so the first accept must be pending
  // before the threads start.
  p->Accept();
  for (int i = 0; i < p->cfg.threads; i++) p->threads.emplace_back([p] { p->ioc.run(); });
  p->cfg.log.Info("listening", {{"addr", server->Address()}, {"tls", p->tls != nullptr}});
  return server;
}

std::string Server::Address() const { return impl_->address; }

uint16_t Server::Port() const { return impl_->port; }

}  // namespace kr::broker
