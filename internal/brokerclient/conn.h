// Conn: one WebSocket connection to the broker (ws:// or wss://), driven by an I/O thread that
// the Conn owns. This is the transport under the broker client; it knows frames, not messages.
//
// Read, Write and Close may be called from any thread. Read is for the login exchange only:
// once ReadLoop has started, the loop is the only reader. Writes go out one at a time in the
// order they arrive. A call whose context ends gives up at once; a write that had already begun
// then fails the whole connection, because a half-written frame cannot be taken back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/brokerclient/client.h"

namespace kr::brokerclient {

struct Frame {
  bool text = true;  // false for a binary frame
  std::string data;
};

class Conn {
 public:
  // Opens the WebSocket at url ("ws://host[:port]/path" or "wss://..."), with no extra headers
  // and no subprotocol. Incoming messages larger than read_limit bytes fail the connection.
  [[nodiscard]] static base::Result<std::unique_ptr<Conn>> Open(const base::Context& ctx,
                                                                std::string_view url,
                                                                const TLSConfig& tls,
                                                                size_t read_limit);
  // Drops the connection at once and stops the I/O thread; ReadLoop's callback is not called.
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads one frame. When ctx ends first, the connection is dropped and ctx's error returned.
  base::Result<Frame> Read(const base::Context& ctx);

  // Reads frames until on_frame returns false or reading fails; the failure is passed to
  // on_frame as its last call. on_frame runs on the I/O thread and must not wait.
  void ReadLoop(std::function<bool(base::Result<Frame>)> on_frame);

  // Writes one text frame.
  base::Status Write(const base::Context& ctx, std::string text);

  // Sends a close frame with the status and reason and waits for the closing handshake, at most
  // five seconds; after that the connection is dropped. Later calls wait for the same close.
  void Close(uint16_t code, std::string reason);

 private:
  struct Impl;
  explicit Conn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kr::brokerclient
