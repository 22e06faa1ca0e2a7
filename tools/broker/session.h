// One device's connection to the broker, from the TLS and WebSocket handshakes through the login
// to the relaying of its signals. Internal to the broker server.
//
// A session runs on its own strand of the server's I/O context; other sessions reach it only
// through the Peer interface of hub.h, which posts to that strand.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "tools/broker/hub.h"
#include "tools/broker/server.h"

namespace kr::broker {

// What every session of a server shares. It outlives the sessions.
struct Env {
  const Config* cfg;
  Hub* hub;
  std::shared_ptr<Gate> gate;
  boost::asio::ssl::context* tls;  // null for plain WebSocket
};

// Serves an accepted connection (whose executor is a strand of its own) until it ends.
void Serve(boost::asio::ip::tcp::socket socket, const Env& env);

}  // namespace kr::broker
