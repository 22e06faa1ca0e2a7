// ICE servers that the broker hands to each device: STUN servers as configured, and TURN servers
// with time-limited credentials in the TURN REST scheme that coturn accepts with
// "use-auth-secret": the user name is "<expiry unix time>:<device id>" and the password is
// base64(HMAC-SHA1(shared secret, user name)).
//
// Pure functions, thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"
#include "internal/base/time.h"
#include "internal/protocol/message.h"

namespace kr::broker {

struct ICEConfig {
  std::vector<std::string> stun;                // STUN URLs
  std::vector<std::string> turn;                // TURN URLs; need turn_secret
  std::string turn_secret;                      // shared with the TURN server; never logged
  base::Duration ttl = std::chrono::hours(24);  // how long TURN credentials stay valid
};

// Checks that TURN URLs come with a secret and that the lifetime is at least one second.
base::Status Validate(const ICEConfig& cfg);

// base64(HMAC-SHA1(secret, username)).
std::string TURNCredential(std::string_view secret, std::string_view username);

// The list for device_id at time now: one entry for the STUN URLs, one for the TURN URLs with
// credentials that expire at now + ttl. Empty when nothing is configured.
std::vector<protocol::ICEServer> ICEServers(const ICEConfig& cfg, std::string_view device_id,
                                            base::Time now);

}  // namespace kr::broker
