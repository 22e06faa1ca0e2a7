/*
 * Checks the ICE settings and builds the server list for one device. The user name carries its own
 * expiry and is signed with the shared secret, so the broker stores nothing about the credentials
 * it gives out.
 */
#include "tools/broker/ice.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "internal/base/encoding.h"

namespace kr::broker {

base::Status Validate(const ICEConfig& cfg) {
  if (!cfg.turn.empty() && cfg.turn_secret.empty()) {
    return base::Status::Error("broker: TURN servers need a shared secret");
  }
  // Expiry times are cut to whole seconds, so a shorter lifetime could end in the very second it
  // began.
  if (cfg.ttl < std::chrono::seconds(1)) {
    return base::Status::Error("broker: the ICE lifetime must be at least one second");
  }
  return base::Status::OK();
}

std::string TURNCredential(std::string_view secret, std::string_view username) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac, &len);
  // The 20 raw bytes of the SHA-1 HMAC are encoded, not their hexadecimal text, which gives 28
  // characters.
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

std::vector<protocol::ICEServer> ICEServers(const ICEConfig& cfg, std::string_view device_id,
                                            base::Time now) {
  std::vector<protocol::ICEServer> out;
  if (!cfg.stun.empty()) out.push_back({cfg.stun, "", ""});
  if (!cfg.turn.empty()) {
    const auto expiry =
        std::chrono::duration_cast<std::chrono::seconds>((now + cfg.ttl).time_since_epoch());
    const std::string user = std::to_string(expiry.count()) + ":" + std::string(device_id);
    out.push_back({cfg.turn, user, TURNCredential(cfg.turn_secret, user)});
  }
  return out;
}

}  // namespace kr::broker
