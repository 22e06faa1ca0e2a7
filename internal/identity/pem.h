// PEM blocks (RFC 7468 textual encoding) without headers: a type and a byte body. Pure
// functions, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kr::identity {

struct PemBlock {
  std::string type;
  std::string bytes;
};

// "-----BEGIN T-----", the body in base64 lines of 64 characters, "-----END T-----".
std::string EncodePem(const PemBlock& block);
// The first well-formed block of text; anything after it is ignored.
std::optional<PemBlock> DecodeFirstPem(std::string_view text);

}  // namespace kr::identity
