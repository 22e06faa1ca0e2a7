/*
 * Turns signalling records into JSON and back, and builds the text that a session description's
 * signature covers.
 */
#include "internal/peerlink/payload.h"

#include "internal/base/encoding.h"

namespace kr::peerlink {

base::OrderedJson EncodePayload(const Payload& p) {
  base::OrderedJson j;
  j["kind"] = p.kind;
  j["session"] = p.session;
  // Empty members are left out, while kind and session are written even when empty; decoding
  // leaves an absent member at its default, so a record survives the round trip.
  if (!p.sdp.empty()) j["sdp"] = p.sdp;
  if (!p.reason.empty()) j["reason"] = p.reason;
  if (!p.by.empty()) j["by"] = p.by;
  if (p.since != 0) j["since"] = p.since;
  if (!p.sig.empty()) j["sig"] = base::Base64Encode(p.sig);
  return j;
}

base::Result<Payload> DecodePayload(std::string_view json) {
  auto v = base::ParseJSON(json);
  if (!v.ok()) return v.status();
  Payload p;
  base::JsonReader r(*v);
  r.Str("kind", p.kind).Str("session", p.session).Str("sdp", p.sdp).Str("reason", p.reason);
  r.Str("by", p.by).Int("since", p.since).Bytes("sig", p.sig);
  // One check after the chained reads covers a wrong type in any member.
  if (!r.status().ok()) return r.status();
  return p;
}

std::string SignedSDP(std::string_view kind, std::string_view session, std::string_view sdp) {
  std::string out = "kestavine-remote/sdp/v1:";
  out.append(kind).append(":").append(session).append(":").append(sdp);
  return out;
}

}  // namespace kr::peerlink
