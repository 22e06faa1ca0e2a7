// Text helpers around pairing: identity strings, codes, fingerprints and cleaned names.
#include <sodium.h>

#include <array>
#include <utility>
#include <vector>

#include "internal/pairing/pairing.h"

namespace kr::pairing {
namespace {

constexpr std::string_view kCodeAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
constexpr char32_t kReplacement = 0xFFFD;
constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";
constexpr size_t kMaxNameRunes = 64;

// The bytes member is a view into the decoded text, so a Rune must not outlive that text.
struct Rune {
  char32_t cp;
  std::string_view bytes;
};

// Decodes the code point at the start of the non-empty `s`. A byte that does not begin a valid
// UTF-8 sequence (overlong forms and surrogates included) decodes alone as U+FFFD.
Rune DecodeRune(std::string_view s) {
  // Goes through uint8_t because char may be signed, which would make bytes from 0x80 up negative
  // in the comparisons below.
  const auto byte = [s](size_t i) { return static_cast<uint8_t>(s[i]); };
  const Rune bad{kReplacement, s.substr(0, 1)};
  const uint8_t c = byte(0);
  if (c < 0x80) return {c, s.substr(0, 1)};
  size_t n;
  char32_t cp;
  // C0 and C1 could begin only overlong forms, and bytes above F4 only values past U+10FFFF, so
  // these ranges leave them out.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return bad;
  }
  if (s.size() < n) return bad;
  for (size_t i = 1; i < n; i++) {
    if ((byte(i) & 0xC0) != 0x80) return bad;
    // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes 3 * 64 + 0x29 = 0xE9.
    cp = cp << 6 | (byte(i) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return bad;
  }
  return {cp, s.substr(0, n)};
}

std::vector<Rune> DecodeRunes(std::string_view s) {
  std::vector<Rune> runes;
  for (size_t i = 0; i < s.size();) {
    runes.push_back(DecodeRune(s.substr(i)));
    // A Rune covers at least one byte, even an invalid one, so the loop always advances.
    i += runes.back().bytes.size();
  }
  return runes;
}

// Unicode's White_Space property.
bool IsSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Overlaps IsSpace at U+0009 to U+000D and U+0085: those are trimmed at the ends and dropped
// inside a name.
bool IsControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string IdentityA(std::string_view key_text, std::string_view name) {
  std::string id = "kestavine-remote master|";
  return id.append(key_text).append("|").append(name);
}

std::string IdentityB(std::string_view key_text, std::string_view name) {
  std::string id = "kestavine-remote host|";
  return id.append(key_text).append("|").append(name);
}

base::Result<std::string> NewCode(const RandomSource& random) {
  std::array<uint8_t, 8> raw;
  if (base::Status s = random(raw); !s.ok()) return s;
  std::string code;
  // 256 is a multiple of 32, so uniform bytes give uniform symbols.
  for (uint8_t b : raw) code.push_back(kCodeAlphabet[b & 0x1F]);
  return code;
}

std::string FormatCode(std::string_view code) {
  const std::vector<Rune> runes = DecodeRunes(code);
  if (runes.size() != 8) return std::string(code);
  // The byte offset of the fifth character, found from its view into code; it is 4 for ASCII and 8
  // for two-byte letters.
  const size_t half = runes[4].bytes.data() - code.data();
  std::string out(code.substr(0, half));
  return out.append("-").append(code.substr(half));
}

std::string Fingerprint(std::string_view public_key) {
  std::array<uint8_t, crypto_hash_sha256_BYTES> h;
  crypto_hash_sha256(h.data(), reinterpret_cast<const uint8_t*>(public_key.data()),
                     public_key.size());
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < 6; i++) {
    if (i == 2 || i == 4) out.push_back(' ');
    out.push_back(kHex[h[i] >> 4]);
    out.push_back(kHex[h[i] & 0x0F]);
  }
  return out;
}

std::string CleanName(std::string_view name) {
  const std::vector<Rune> runes = DecodeRunes(name);
  size_t begin = 0, end = runes.size();
  while (begin < end && IsSpace(runes[begin].cp)) begin++;
  while (end > begin && IsSpace(runes[end - 1].cp)) end--;
  std::string out;
  size_t kept = 0;
  // The limit counts kept characters, so dropped controls take up no room. Trimming is already
  // done, which is why a space behind a leading control survives.
  for (size_t i = begin; i < end && kept < kMaxNameRunes; i++) {
    if (IsControl(runes[i].cp)) continue;
    // An invalid byte must not be copied as it is, or the result would not be valid UTF-8.
    out.append(runes[i].cp == kReplacement ? kReplacementUTF8 : runes[i].bytes);
    kept++;
  }
  return out;
}

bool IsPairing(std::string_view kind) { return kind.starts_with("pair_"); }

}  // namespace kr::pairing
