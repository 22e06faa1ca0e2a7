/*
 * Turns a refused offer into a reply to its sender; the reason-only form wraps its text in a
 * Payload and takes the same path.
 */
#include "internal/peerlink/reject.h"

namespace kr::peerlink {

void RejectWith(const base::Context& ctx, brokerclient::Client& client,
                const brokerclient::Signal& offer, Payload refusal) {
  auto p = DecodePayload(offer.payload);
  refusal.kind = "reject";
  // An offer that does not decode is still refused, with an empty session.
  refusal.session = p.ok() ? p->session : "";
  refusal.sdp.clear();
  refusal.sig.clear();
  (void)client.Send(ctx, offer.from, EncodePayload(refusal));
}

void Reject(const base::Context& ctx, brokerclient::Client& client,
            const brokerclient::Signal& offer, std::string_view reason) {
  RejectWith(ctx, client, offer, Payload{.reason = std::string(reason)});
}

}  // namespace kr::peerlink
