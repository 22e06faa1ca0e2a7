// Broker messages: the records that travel between a device and the broker, one JSON object per
// WebSocket text frame.
//
// Members are written in the order of the record's fields; a member whose value is empty, zero or
// false is left out, except "type". The "payload" of a signal is raw JSON that the broker relays
// untouched: Decode keeps the exact text it received and Encode writes it compacted (white space
// outside strings dropped, "<", ">" and "&" escaped), never reordered or reformatted.
//
// Plain values and pure functions; thread-safe as values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/status.h"

namespace kr::protocol {

// The signed login text: this context, then the broker's nonce exactly as received.
inline constexpr std::string_view kHelloContext = "kestavine-remote/hello/v1:";
// The largest message either side accepts, in bytes.
inline constexpr size_t kMaxMessage = 65536;

// One STUN or TURN server as the WebRTC stack takes it. "urls" is always written.
struct ICEServer {
  std::vector<std::string> urls;
  std::string username;    // TURN user name
  std::string credential;  // TURN password

  base::OrderedJson ToJSON() const;
  static base::Result<ICEServer> FromJSON(const base::Json& v);
  bool operator==(const ICEServer&) const = default;
};

// Whether a device is connected to the broker. Both members are always written.
struct PresenceStatus {
  std::string id;  // device ID
  bool online = false;

  base::OrderedJson ToJSON() const;
  static base::Result<PresenceStatus> FromJSON(const base::Json& v);
  bool operator==(const PresenceStatus&) const = default;
};

struct Message {
  std::string type;        // "challenge", "hello", "welcome", "error", "signal", "ack", "ice"
  std::string ref;         // request reference, echoed by the reply
  std::string nonce;       // "challenge"
  std::string public_key;  // "hello": 43-character base64url key text
  std::string signature;   // "hello": base64url Ed25519 signature without "=" fill
  std::string role;        // "hello": "host" or "master"
  std::string name;        // "hello": the device's name
  int64_t version = 0;     // "hello": 1
  std::string device_id;   // "welcome": 9 digits
  std::vector<ICEServer> ice_servers;  // "welcome", "ice" reply
  int64_t ice_ttl = 0;                 // seconds the ICE credentials stay valid
  std::string to;                      // "signal" to the broker: the receiver's device ID
  std::string from;                    // "signal" from the broker: the sender's device ID
  std::string from_key;                // "signal" from the broker: the sender's key text
  std::string payload;                 // "signal": raw JSON text; empty when absent
  std::vector<std::string> ids;
  std::vector<PresenceStatus> devices;
  std::string code;     // "error"
  std::string message;  // "error"

  // The text of one frame. Fails with "protocol: payload is not valid JSON" when `payload` is
  // set to something that is not one JSON value.
  base::Result<std::string> Encode() const;
  // Reads one frame. Member names match without regard to letter case; unknown members are
  // ignored; a member of the wrong type is an error ("json: ...").
  static base::Result<Message> Decode(std::string_view text);

  bool operator==(const Message&) const = default;
};

}  // namespace kr::protocol
