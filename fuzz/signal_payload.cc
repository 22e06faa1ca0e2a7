// The session signalling record that a broker signal carries ("offer", "watch", ...).
#include <cstdint>
#include <string_view>

#include "internal/base/json.h"
#include "internal/peerlink/payload.h"

using namespace kr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = peerlink::DecodePayload(std::string_view(reinterpret_cast<const char*>(data), size));
  if (p.ok()) {
    (void)base::EncodeJSON(peerlink::EncodePayload(*p));
    (void)peerlink::SignedSDP(p->kind, p->session, p->sdp);
  }
  return 0;
}
