// Payload: the session signalling record carried in broker signals — "offer" from a master,
// "answer" and "reject" from the host, and the kinds "watch", "unwatch" and "takeover" that the
// host handles itself. Session descriptions are signed: Ed25519 over SignedSDP(kind, session,
// sdp). Refusals are not signed.
//
// Plain values and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/status.h"

namespace kr::peerlink {

struct Payload {
  std::string kind;
  std::string session;
  std::string sdp;
  std::string reason;  // why an offer is refused
  std::string by;      // with "busy": who holds or has reserved the PC
  int64_t since = 0;   // with "busy": since when, seconds since 1970 UTC
  std::string sig;     // 64-byte Ed25519 signature

  bool operator==(const Payload&) const = default;
};

base::OrderedJson EncodePayload(const Payload& p);
// Members the record lacks are ignored; a text that is not a JSON object of this shape fails.
base::Result<Payload> DecodePayload(std::string_view json);

// "kestavine-remote/sdp/v1:" + kind + ":" + session + ":" + sdp.
std::string SignedSDP(std::string_view kind, std::string_view session, std::string_view sdp);

}  // namespace kr::peerlink
