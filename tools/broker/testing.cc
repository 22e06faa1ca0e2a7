#include "tools/broker/testing.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>

#include "internal/base/encoding.h"
#include "internal/base/files.h"

namespace kr::broker {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

}  // namespace

// ws is built on ioc, so ioc must stay declared first: it is then constructed before the stream
// and destroyed after it. Nothing runs ioc, because the blocking calls used here do not need it.
struct RawClient::Impl {
  net::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
};

RawClient::RawClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
RawClient::~RawClient() = default;

base::Result<std::unique_ptr<RawClient>> RawClient::Connect(uint16_t port,
                                                            const std::string& path) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  impl->ws.next_layer().connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port), ec);
  if (!ec) impl->ws.handshake("127.0.0.1:" + std::to_string(port), path, ec);
  if (ec) return base::Status::Error("connect: " + ec.message());
  return std::unique_ptr<RawClient>(new RawClient(std::move(impl)));
}

base::Status RawClient::Send(std::string_view text) {
  beast::error_code ec;
  // The stream keeps its message type from one write to the next, so this method and SendBinary
  // each set it. Without this line, text sent after a SendBinary would go out as binary.
  impl_->ws.text(true);
  impl_->ws.write(net::buffer(text.data(), text.size()), ec);
  return ec ? base::Status::Error("write: " + ec.message()) : base::Status::OK();
}

base::Status RawClient::Send(const protocol::Message& m) {
  base::Result<std::string> text = m.Encode();
  if (!text.ok()) return text.status();
  return Send(*text);
}

base::Status RawClient::SendBinary(std::string_view data) {
  beast::error_code ec;
  impl_->ws.binary(true);
  impl_->ws.write(net::buffer(data.data(), data.size()), ec);
  return ec ? base::Status::Error("write: " + ec.message()) : base::Status::OK();
}

base::Result<std::string> RawClient::Read() {
  beast::flat_buffer b;
  beast::error_code ec;
  impl_->ws.read(b, ec);
  // Only a WebSocket close ends here, for example as "closed: status 1000 " when it carried no
  // reason. A connection that drops without one gives a "read:" error instead.
  if (ec == websocket::error::closed) {
    const websocket::close_reason& r = impl_->ws.reason();
    return base::Status::Closed("closed: status " + std::to_string(r.code) + " " +
                                std::string(r.reason.data(), r.reason.size()));
  }
  if (ec) return base::Status::Error("read: " + ec.message());
  return beast::buffers_to_string(b.data());
}

base::Result<protocol::Message> RawClient::ReadMessage() {
  base::Result<std::string> text = Read();
  if (!text.ok()) return text.status();
  return protocol::Message::Decode(*text);
}

base::Result<protocol::Message> RawClient::Login(
    const identity::Identity& id, const std::function<void(protocol::Message&)>& edit) {
  base::Result<protocol::Message> challenge = ReadMessage();
  if (!challenge.ok()) return challenge.status();
  protocol::Message hello;
  hello.type = "hello";
  hello.public_key = id.PublicKeyString();
  hello.signature =
      base::Base64URLEncode(id.Sign(std::string(protocol::kHelloContext) + challenge->nonce));
  hello.role = "master";
  hello.name = "raw";
  hello.version = 1;
  // The edit comes after signing, so a test can replace the key or the signature and send a hello
  // that does not match. Changing the role or the name leaves the signature valid, since it covers
  // only the context and the nonce.
  if (edit) edit(hello);
  if (base::Status s = Send(hello); !s.ok()) return s;
  return ReadMessage();
}

base::Result<HttpAnswer> Fetch(uint16_t port, const std::string& method, const std::string& target,
                               const std::string& headers) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  beast::error_code ec;
  socket.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port), ec);
  // The extra headers go in as they are, and the last CRLF is the blank line that ends the request
  // head. A header line without its own CRLF would use that one up and leave the broker waiting
  // for more.
  const std::string request = method + " " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                              headers + "\r\n";
  if (!ec) net::write(socket, net::buffer(request), ec);
  if (ec) return base::Status::Error("fetch: " + ec.message());
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(16 << 20);
  parser.skip(method == "HEAD");  // a HEAD answer announces a body that does not follow
  http::read(socket, buffer, parser, ec);
  if (ec) return base::Status::Error("fetch: " + ec.message());
  HttpAnswer answer;
  answer.status = parser.get().result_int();
  for (const auto& field : parser.get()) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A header that occurs twice keeps its last value.
    answer.headers[name] = std::string(field.value());
  }
  answer.body = std::move(parser.get().body());
  return answer;
}

base::Result<TestCertificate> WriteTestCertificate(const std::string& dir,
                                                   const std::vector<std::string>& names) {
  const auto fail = [](std::string_view what) {
    return base::Status::Error("test certificate: " + std::string(what));
  };
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return fail("out of memory");
  X509* x = cert.get();
  // X.509 counts versions from 0, so 2 means version 3, the one that may carry the extensions
  // added below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("kestavine test"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key.get());

  std::string alt;
  for (const std::string& n : names) {
    beast::error_code not_ip;
    net::ip::make_address(n, not_ip);
    alt += (alt.empty() ? "" : ",") + std::string(not_ip ? "DNS:" : "IP:") + n;
  }
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  const std::pair<int, std::string> exts[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,digitalSignature,keyCertSign"},
      {NID_subject_alt_name, alt},
  };
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!e) return fail("extension " + value);
    // X509_add_ext stores a copy, so e still has to be freed here.
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  }
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above.
  if (X509_sign(x, key.get(), EVP_sha256()) == 0) return fail("signing");

  const auto pem = [](auto write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    write(bio.get());
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    // data points into the BIO's own memory, so it is copied before bio frees it.
    return std::string(data, static_cast<size_t>(n));
  };
  TestCertificate out{base::JoinPath(dir, "cert.pem"), base::JoinPath(dir, "key.pem")};
  base::Status s = base::WriteFile(out.cert_file, pem([&](BIO* b) { PEM_write_bio_X509(b, x); }));
  if (s.ok()) {
    s = base::WriteFile(out.key_file, pem([&](BIO* b) {
                          PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr,
                                                   nullptr);
                        }));
  }
  if (!s.ok()) return s;
  return out;
}

}  // namespace kr::broker
