/*
 * Writes a typed byte string as PEM text and finds the first usable block in a text. The decoder
 * tries each begin mark in turn and moves on when a candidate fails, so a damaged block does not
 * hide a good one after it.
 */
#include "internal/identity/pem.h"

#include "internal/base/encoding.h"

namespace kr::identity {

std::string EncodePem(const PemBlock& block) {
  const std::string body = base::Base64Encode(block.bytes);
  std::string out = "-----BEGIN " + block.type + "-----\n";
  // A body of 100 characters gives lines of 64 and 36; an empty body gives no line.
  for (size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
  return out + "-----END " + block.type + "-----\n";
}

std::optional<PemBlock> DecodeFirstPem(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ", kDashes = "-----";
  for (size_t at = text.find(kBegin); at != std::string_view::npos;
       at = text.find(kBegin, at + 1)) {
    const size_t type_start = at + kBegin.size();
    const size_t type_end = text.find(kDashes, type_start);
    if (type_end == std::string_view::npos) return std::nullopt;
    const std::string_view type = text.substr(type_start, type_end - type_start);
    // A line break here means that the dashes found belong to a later line.
    if (type.find('\n') != std::string_view::npos) continue;
    const size_t line_end = type_end + kDashes.size();
    if (line_end < text.size() && text[line_end] != '\n' && text[line_end] != '\r') continue;
    const std::string end_line = "-----END " + std::string(type) + "-----";
    const size_t end = text.find(end_line, line_end);
    if (end == std::string_view::npos) continue;
    std::string body;
    for (char c : text.substr(line_end, end - line_end)) {
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body += c;
    }
    auto bytes = base::Base64Decode(body);
    if (!bytes) continue;
    return PemBlock{std::string(type), std::move(*bytes)};
  }
  return std::nullopt;
}

}  // namespace kr::identity
