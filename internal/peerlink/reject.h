// Refusing a session offer: a "reject" payload, unsigned, sent back to the offer's sender
// through the broker with the offer's session identifier. Failures are ignored: the master
// learns nothing more from an error here than from silence.
#pragma once

#include <string_view>

#include "internal/base/context.h"
#include "internal/brokerclient/client.h"
#include "internal/peerlink/payload.h"

namespace kr::peerlink {

// Sends `refusal` (its reason, by and since) as kind "reject" for the offer in `offer`.
void RejectWith(const base::Context& ctx, brokerclient::Client& client,
                const brokerclient::Signal& offer, Payload refusal);
void Reject(const base::Context& ctx, brokerclient::Client& client,
            const brokerclient::Signal& offer, std::string_view reason);

}  // namespace kr::peerlink
