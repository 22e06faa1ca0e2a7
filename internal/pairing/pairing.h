// Pairing: the SPAKE2 exchange (RFC 9382 on edwards25519 with SHA-256, HKDF-SHA256 and
// HMAC-SHA256) by which a master and a host prove to each other that they share a short code or
// password without revealing it to the broker that relays their messages, plus the pairing
// messages and the small text helpers around pairing (codes, fingerprints, cleaned names).
//
// The master plays side A and moves first; the host plays side B:
//
//   A: Start -> msgA  ------------------------------------>  B: Start -> msgB; Finish(msgA) -> cB
//   A: Finish(msgB) -> cA; Verify(cB)  <------- msgB, cB ---
//   A: ---------------------------- cA ------------------->  B: Verify(cA)
//
// Byte strings (secrets, messages, confirmation values, keys) are held in std::string, as in the
// rest of the system. A State belongs to one exchange and is used by one thread at a time; every
// other function is thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/status.h"

namespace kr::pairing {

enum class Side : int {
  kA = 0,  // the master
  kB = 1,  // the host
};

// Fills `out` with random bytes, or fails.
using RandomSource = std::function<base::Status(std::span<uint8_t> out)>;

// The system's cryptographically secure random source; never fails.
base::Status SystemRandom(std::span<uint8_t> out);

// The 64-byte SPAKE2 secret for a code or a password: scrypt (N 32768, r 8, p 1) of `secret` as
// typed, salted with "kestavine-remote/pair/v1|<purpose>|<device_id>". `purpose` is "code" or
// "password"; `device_id` is the host's 9-digit ID without spaces. Costs 32 MiB of memory and a
// good fraction of a second.
base::Result<std::string> DeriveSecret(std::string_view purpose, std::string_view device_id,
                                       std::string_view secret);

// Identity strings bound into the transcript: "kestavine-remote master|<key>|<name>" and
// "kestavine-remote host|<key>|<name>", joined from the texts exactly as given. Callers pass the
// 43-character public key text exactly as received and the name after CleanName: the master's
// name as it came in "pair_start" cleaned once, the host's cleaned once (the name "pair_reply"
// carries). CleanName is not idempotent, so neither side cleans a cleaned name again.
std::string IdentityA(std::string_view key_text, std::string_view name);
std::string IdentityB(std::string_view key_text, std::string_view name);

struct Started;

// One side of one exchange, from Start to Verify. A default-constructed State is not started.
// Secrets are wiped when the state is destroyed or assigned over.
class State {
 public:
  State() = default;
  State(State&&) noexcept = default;
  State& operator=(State&& other) noexcept;
  ~State();

  // Takes the other side's 32-byte message and returns this side's 32-byte confirmation value.
  // Fails with "pairing: bad state" unless started and not yet finished, and with
  // "pairing: invalid peer message" for a message that is not the canonical encoding of a point
  // outside the small-order subgroup, or that yields the identity as shared point. A failed
  // Finish leaves the state unfinished.
  base::Result<std::string> Finish(std::string_view peer_msg);

  // Checks the other side's confirmation value in constant time. Fails with
  // "pairing: bad state" before Finish succeeded and with "pairing: key confirmation failed"
  // when the value is wrong (different secrets or identity strings on the two sides).
  base::Status Verify(std::string_view peer_confirm) const;

  Side side() const { return side_; }
  // The 16-byte shared key Ke once finished, else empty. Pairing itself does not use it.
  std::string Ke() const;

 private:
  friend base::Result<Started> Start(Side, std::string_view, std::string_view, const RandomSource&,
                                     std::string_view);
  void Wipe();

  using Bytes32 = std::array<uint8_t, 32>;
  using Bytes16 = std::array<uint8_t, 16>;

  Side side_ = Side::kA;
  Bytes32 w_{};  // secret scalar, reduced modulo the group order
  Bytes32 x_{};  // this side's random scalar
  std::string id_a_;
  std::string id_b_;
  Bytes32 own_{};   // this side's message
  std::string tt_;  // the transcript; empty until Finish succeeded
  Bytes16 ke_{};
  Bytes16 kc_own_{};
  Bytes16 kc_peer_{};
  bool started_ = false;
};

struct Started {
  State state;
  std::string msg;  // this side's message, 32 bytes
};

// Starts one side of an exchange: reads 64 bytes from `random` for this side's scalar and
// returns the state and this side's 32-byte message. Fails with
// "pairing: secret must be 64 bytes" or with the random source's error.
base::Result<Started> Start(Side side, std::string_view secret, std::string_view id_a,
                            const RandomSource& random, std::string_view id_b);

// A fresh 8-character pairing code over "23456789ABCDEFGHJKLMNPQRSTUVWXYZ" (40 random bits), or
// the random source's error.
base::Result<std::string> NewCode(const RandomSource& random = SystemRandom);

// The display form of a code: "ABCD-EFGH" for a code of 8 characters, any other text unchanged.
std::string FormatCode(std::string_view code);

// SHA-256 of the raw public key, its first 6 bytes as upper-case hex in groups of four digits
// ("1A2B 3C4D 5E6F").
std::string Fingerprint(std::string_view public_key);

// The one rule for device names: trim white space at both ends, then drop the control characters
// U+0000-U+001F and U+007F-U+009F anywhere, then keep at most 64 code points. Bytes that are not
// UTF-8 become U+FFFD, so the result is always valid UTF-8. White space uncovered by a dropped
// control stays: " \x01 a" gives "\x01 a" trimmed, then " a", which cleans again to "a".
std::string CleanName(std::string_view name);

// True for the kinds of pairing messages: those that begin with "pair_".
bool IsPairing(std::string_view kind);

// A pairing message, the payload of a broker signal. Optional members are left out of the JSON
// when empty or false.
struct Message {
  std::string kind;     // "pair_start", "pair_reply", "pair_confirm" or "pair_done"
  std::string session;  // chosen by the master; every reply carries the same value
  std::string method;   // in "pair_start": "code" or "password"
  std::string name;     // the master's in "pair_start", the host's (cleaned) in "pair_reply"
  std::string msg;      // the sender's SPAKE2 message (bytes)
  std::string confirm;  // the sender's confirmation value (bytes)
  bool ok = false;      // in "pair_done": pairing succeeded
  std::string reason;   // in "pair_done": why pairing failed

  base::OrderedJson ToJSON() const;
  static base::Result<Message> FromJSON(const base::Json& v);

  bool operator==(const Message&) const = default;
};

}  // namespace kr::pairing
