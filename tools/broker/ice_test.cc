/*
 * Checks the credentials against a published test vector and the server list against a fixed time,
 * so the results do not depend on the clock.
 */
#include "tools/broker/ice.h"

#include <gtest/gtest.h>

namespace kr::broker {
namespace {

TEST(ICETest, CredentialIsBase64OfHMACSHA1) {
  // RFC 2202, test case 2: HMAC-SHA1("Jefe", "what do ya want for nothing?") =
  // effcdf6ae5eb2fa2d27416d5f184df9c259a7c79.
  EXPECT_EQ(TURNCredential("Jefe", "what do ya want for nothing?"), "7/ogkrQdA2RRlHpI4FJavBTpdNk=");
}

TEST(ICETest, ListsSTUNThenTURNWithExpiringCredentials) {
  ICEConfig cfg;
  const base::Time now{std::chrono::seconds(1700000000)};
  EXPECT_TRUE(ICEServers(cfg, "123456789", now).empty());

  cfg.stun = {"stun:a", "stun:b"};
  cfg.turn = {"turn:c"};
  cfg.turn_secret = "s3cret";
  cfg.ttl = std::chrono::minutes(90);
  // 90 minutes are 5400 seconds, so the expiry is 1700000000 + 5400 = 1700005400. Both STUN URLs
  // share one entry, which has no credentials.
  const std::vector<protocol::ICEServer> want = {
      {{"stun:a", "stun:b"}, "", ""},
      {{"turn:c"}, "1700005400:123456789", TURNCredential("s3cret", "1700005400:123456789")},
  };
  EXPECT_EQ(ICEServers(cfg, "123456789", now), want);
}

TEST(ICETest, ValidateRefusesUnusableSettings) {
  ICEConfig turn_without_secret;
  turn_without_secret.turn = {"turn:x"};
  ICEConfig no_lifetime;
  // One millisecond below the limit, to pin the boundary. The default ICEConfig passes because it
  // has no TURN URLs and lasts 24 hours.
  no_lifetime.ttl = std::chrono::milliseconds(999);
  EXPECT_EQ(Validate(turn_without_secret).text(), "broker: TURN servers need a shared secret");
  EXPECT_EQ(Validate(no_lifetime).text(), "broker: the ICE lifetime must be at least one second");
  EXPECT_TRUE(Validate(ICEConfig{}).ok());
}

}  // namespace
}  // namespace kr::broker
