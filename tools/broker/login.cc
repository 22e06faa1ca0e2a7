/*
 * Checks a hello step by step and returns at the first failure, so the order of the checks decides
 * which code a device sees. The device ID is computed from the key that verified the signature,
 * not taken from the message.
 */
#include "tools/broker/login.h"

#include <algorithm>

#include "internal/base/encoding.h"
#include "internal/identity/identity.h"

namespace kr::broker {
namespace {

// At most 64 bytes of name, cut at a character boundary.
std::string ShortName(std::string_view name) {
  // If the first byte left out is a UTF-8 continuation byte, the cut moves back to the start of
  // that character. With 63 ASCII letters and then a two-byte character, n goes from 64 to 63.
  size_t n = std::min<size_t>(name.size(), 64);
  while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) n--;
  return std::string(name.substr(0, n));
}

}  // namespace

std::variant<Login, Refusal> CheckHello(const protocol::Message& hello, std::string_view nonce) {
  if (hello.type != "hello") return Refusal{"bad_hello", "expected hello"};
  if (hello.version != 1) {
    return Refusal{"bad_version", "unsupported version " + std::to_string(hello.version)};
  }
  base::Result<std::string> key = identity::DecodeKey(hello.public_key);
  if (!key.ok()) return Refusal{"bad_key", "invalid public key"};
  std::optional<std::string> sig = base::Base64URLDecode(hello.signature);
  // The signed text includes the nonce, so a signature made for another nonce does not verify.
  if (!sig || sig->size() != identity::kSignatureSize ||
      !identity::Verify(*key, std::string(protocol::kHelloContext) + std::string(nonce), *sig)) {
    return Refusal{"bad_signature", "signature does not verify"};
  }
  if (hello.role != "host" && hello.role != "master") {
    return Refusal{"bad_role", "role must be host or master"};
  }
  return Login{identity::DeviceID(*key), identity::EncodeKey(*key), hello.role,
               ShortName(hello.name)};
}

}  // namespace kr::broker
