// Which STUN server a connection asks. libnice asks a single STUN server for the host's public
// address (webrtcbin has one "stun-server"); when the broker names several, they stand in for one
// another: each is sent a Binding request (RFC 8489) at once, and libnice is given the first to
// answer. When none answers, libnice is given none, so that gathering does not wait out a server
// that is gone. TURN servers need none of this: libnice takes every one of them.
//
// Thread-safe; ChooseSTUNServer blocks its caller (name resolution, then at most `limit`).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/time.h"

namespace kr::peerlink {

// "host:port" (an IPv6 address in brackets) for webrtcbin's "stun-server" from the broker's
// "stun:" URLs: the only one's own, or the numeric address of the first of several to answer
// within `limit`; none when there is no URL or none of several answers.
std::optional<std::string> ChooseSTUNServer(const std::vector<std::string>& urls,
                                            base::Duration limit);

}  // namespace kr::peerlink
