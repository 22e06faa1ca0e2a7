// Test helpers around the broker: a raw WebSocket client that speaks the broker's messages by
// hand (so tests can send what a well-behaved client never would), and a self-signed
// certificate for TLS tests. Loopback only. For tests; not part of the broker.
//
// A RawClient is used by one thread; its calls block without a time limit, so a broker that
// misbehaves shows up as a test time-out rather than a wrong answer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"
#include "internal/identity/identity.h"
#include "internal/protocol/message.h"

namespace kr::broker {

class RawClient {
 public:
  // Opens ws://127.0.0.1:port<path>.
  static base::Result<std::unique_ptr<RawClient>> Connect(uint16_t port,
                                                          const std::string& path = "/ws");
  ~RawClient();

  base::Status Send(std::string_view text);
  base::Status Send(const protocol::Message& m);
  base::Status SendBinary(std::string_view data);
  // The next frame's content. Once the broker has closed the connection: an error whose text
  // starts with "closed: status N" (N = the close status).
  base::Result<std::string> Read();
  base::Result<protocol::Message> ReadMessage();
  // Reads the challenge, answers with a correctly signed hello as a master (edited by `edit`
  // when given) and returns the broker's answer.
  base::Result<protocol::Message> Login(
      const identity::Identity& id, const std::function<void(protocol::Message&)>& edit = nullptr);

 private:
  struct Impl;
  explicit RawClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A plain HTTP answer: its status, its headers (by lower-case name) and its body.
struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

// Sends one HTTP/1.1 request `method target` to 127.0.0.1:port with the extra header lines
// `headers` (each ending in "\r\n") and reads the answer.
base::Result<HttpAnswer> Fetch(uint16_t port, const std::string& method, const std::string& target,
                               const std::string& headers = "");

struct TestCertificate {
  std::string cert_file;
  std::string key_file;
};

// Writes a self-signed certificate (which is its own authority) for `names`, each an IP address
// or a DNS name, and its private key as PEM files in dir.
base::Result<TestCertificate> WriteTestCertificate(const std::string& dir,
                                                   const std::vector<std::string>& names);

}  // namespace kr::broker
