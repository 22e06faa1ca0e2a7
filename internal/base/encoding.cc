/*
 * Converts byte strings to and from base64 and hexadecimal text. The four base64 functions differ
 * only in the libsodium variant they hand to the shared Encode and Decode, and Decode calls Encode
 * again to check its result. The hex pair works digit by digit without libsodium. A bad text gives
 * nullopt, so an empty string is a valid result for empty text.
 */
#include "internal/base/encoding.h"

#include <sodium.h>

namespace kr::base {
namespace {

std::string Encode(std::string_view bytes, int variant) {
  // The length from libsodium counts a terminating zero: 4 bytes with fill give 8 characters plus
  // 1, so 9.
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), variant);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

std::optional<std::string> Decode(std::string_view text, int variant) {
  // Three bytes per four characters, plus slack for the rounding: 6 characters reserve 4 + 3 = 7
  // bytes, of which 4 are used.
  std::string out(text.size() * 3 / 4 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, variant) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  // libsodium accepts non-zero padding bits; canonical re-encoding rules those texts out.
  if (Encode(out, variant) != text) return std::nullopt;
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view b) { return Encode(b, sodium_base64_VARIANT_ORIGINAL); }
std::optional<std::string> Base64Decode(std::string_view t) {
  return Decode(t, sodium_base64_VARIANT_ORIGINAL);
}
std::string Base64URLEncode(std::string_view b) {
  return Encode(b, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}
std::optional<std::string> Base64URLDecode(std::string_view t) {
  return Decode(t, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::string HexEncode(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes from 0x80 up.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "AB" gives 10 << 4 | 11 = 171, the byte 0xab.
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace kr::base
