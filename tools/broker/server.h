// The broker server: the signalling service that hosts and masters keep a WebSocket connection
// to (path "/ws", plain or TLS). It logs each device in by a signed challenge, relays signals
// between logged-in devices with the sender's ID and key filled in by the broker, and hands out
// ICE server lists. One connection per device ID: a new login replaces the old connection.
//
// Each connection is held to limits so that one client cannot hurt the others: message size,
// message rate (reading pauses when a connection sends faster), login time, and the bytes queued
// for it (a device that does not read is disconnected). Connections are served by a few I/O
// threads, never a thread per connection.
//
// Start and the destructor are called by one owner; Address may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/base/status.h"
#include "tools/broker/ice.h"

namespace kr::broker {

struct Config {
  std::string listen = "127.0.0.1:8443";  // IP address and port; port 0 picks a free one
  std::string cert_file;                  // PEM certificate chain; with key_file, serve TLS
  std::string key_file;                   // PEM private key
  ICEConfig ice;
  int threads = 2;     // I/O threads
  double rate = 100;   // messages per second per connection
  double burst = 200;  // messages a connection may send at once
  base::Duration login_timeout = std::chrono::seconds(15);  // from accept to welcome
  size_t max_queued = 1 << 20;                              // bytes waiting to go to one connection
  base::Logger log;
  base::Clock* clock = &base::RealClock();  // login limit, rate, TURN expiry; outlives the server
};

class Server {
 public:
  // Listens and starts serving. Fails with "broker: ..." for a bad address, a port in use,
  // unreadable certificate files or a bad ICE configuration.
  [[nodiscard]] static base::Result<std::unique_ptr<Server>> Start(Config cfg);
  // Stops serving and drops every connection.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The address actually listened on, "127.0.0.1:40123".
  std::string Address() const;
  uint16_t Port() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kr::broker
