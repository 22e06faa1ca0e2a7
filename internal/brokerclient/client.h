// Broker client: a device's logged-in WebSocket connection to the broker.
//
// Dial opens the connection and logs in by signing the broker's challenge with the device key;
// the broker answers with the device ID of that key. The client then relays signals to other
// devices (Send, answered by the broker's "ack"), refreshes the STUN/TURN server list
// (RefreshICE) and delivers incoming signals on a queue of 32 (Signals); a signal that finds the
// queue full is dropped, and so is one that the owner's filter, given at Dial, turns away before
// it takes a place in the queue. One reading thread per client reads every frame. When the connection
// ends for any reason, Done becomes ready, Err tells why, the signal queue is closed and waiting
// requests fail with "brokerclient: connection closed: <why>". A client is never reused.
//
// Thread-safety: every method may be called from any thread at any time; frames are written one
// at a time. Blocking calls take a Context and give up when it ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/notification.h"
#include "internal/base/status.h"
#include "internal/identity/identity.h"
#include "internal/protocol/message.h"

namespace kr::brokerclient {

// Capacity of the incoming signal queue.
inline constexpr size_t kSignalQueue = 32;

// A signal from another device, as the broker relayed it.
struct Signal {
  std::string from;      // the sender's device ID, filled in by the broker
  std::string from_key;  // the sender's public key text, filled in by the broker
  std::string payload;   // the raw JSON of "payload"
};

// A refusal by the broker: the code and message of its "error" reply.
struct Error {
  std::string code;
  std::string message;

  // "broker: CODE: MESSAGE"
  std::string Text() const { return "broker: " + code + ": " + message; }
  base::Status ToStatus() const { return base::Status::Error(Text()); }
};

// Decides on the reading thread whether an incoming signal is worth queueing; it sees every
// signal in the order they came, must not block and must not call the client. The owner uses it
// to keep a flood from devices it does not serve out of the queue, where it would push out the
// signals it does serve.
using SignalFilter = std::function<bool(const Signal&)>;

struct TLSConfig {
  // PEM file of the certificate authorities to trust for wss:// instead of the system's trust
  // store. The server's certificate is verified either way, and must name the URL's host.
  std::string ca_file;
};

class Client {
 public:
  // Connects to url and logs in with role ("host" or "master") and name. The login (from the
  // challenge to the welcome) must finish within 15 seconds on `clock`. Fails with the
  // connection's error, "brokerclient: expected challenge", the broker's Error,
  // "brokerclient: unexpected welcome" (another message, or a welcome for another device ID),
  // or ctx's error. Incoming signals that `filter` (when given) turns away are dropped.
  [[nodiscard]] static base::Result<std::unique_ptr<Client>> Dial(
      const base::Context& ctx, std::string_view url, const identity::Identity& id,
      std::string_view role, std::string_view name, base::Clock& clock = base::RealClock(),
      const TLSConfig& tls = {}, SignalFilter filter = {});

  // Closes the connection (as Close does) and waits for the reading thread.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Relays payload (a JSON value) to device `to`; returns once the broker acknowledged or refused
  // it, the connection ended or ctx ended.
  base::Status Send(const base::Context& ctx, std::string_view to,
                    const base::OrderedJson& payload);

  // Asks the broker for a fresh ICE server list and makes it the current one; on failure the old
  // list stays.
  base::Result<std::vector<protocol::ICEServer>> RefreshICE(const base::Context& ctx);
  std::vector<protocol::ICEServer> ICEServers() const;

  // Incoming signals; closed when the connection ends.
  base::Chan<Signal>& Signals();
  // Waits for the next incoming signal. Once the connection has ended and every signal is read,
  // fails with the reason it ended (Err), or with ctx's error.
  base::Result<Signal> NextSignal(const base::Context& ctx);
  // Notified once the connection has ended.
  const base::Notification& Done() const;
  // Why the connection ended; ok while it lives.
  base::Status Err() const;
  // The device ID that the broker confirmed at login.
  const std::string& DeviceID() const;

  // Closes the WebSocket with status 1000 and reason "bye" and waits (at most a few seconds)
  // until the connection has ended. Idempotent.
  void Close();

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kr::brokerclient
