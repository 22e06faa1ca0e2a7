// The short texts about devices that come from outside as typed or sent: a device name to clean,
// a typed device ID, a public key text, a pairing code.
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/identity/identity.h"
#include "internal/pairing/pairing.h"

using namespace kr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string clean = pairing::CleanName(text);
  (void)pairing::IdentityA(text, clean);
  (void)pairing::FormatCode(text);
  if (auto id = identity::NormalizeID(text); id.ok()) (void)identity::FormatID(*id);
  if (auto key = identity::DecodeKey(text); key.ok()) {
    (void)identity::DeviceID(*key);
    (void)pairing::Fingerprint(*key);
  }
  return 0;
}
