// Byte-string text forms: standard base64 with "=" fill, URL-safe base64 without fill, and
// lower-case hexadecimal. Decoders are strict: a text that is not exactly in the form fails.
// Pure functions, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kr::base {

std::string Base64Encode(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);
std::string Base64URLEncode(std::string_view bytes);  // no "=" fill
std::optional<std::string> Base64URLDecode(std::string_view text);
std::string HexEncode(std::string_view bytes);                // lower case
std::optional<std::string> HexDecode(std::string_view text);  // either case

}  // namespace kr::base
