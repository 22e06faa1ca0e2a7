/*
 * Turns strings and rights into the text of command output. One decoder walks UTF-8 a code point
 * at a time for both counting and quoting, so the two agree on where characters start and both
 * step over a malformed byte singly. Padding builds on the count, so columns line up by code
 * points and not by bytes.
 */
#include "cmd/host/admin_text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <utility>

namespace kr::cmd {
namespace {

// Decodes the code point at the start of s into *cp and returns its length in bytes, or 0 for
// a byte that does not begin valid UTF-8.
size_t DecodeUTF8(std::string_view s, uint32_t* cp) {
  // s must not be empty: the first byte is read unchecked, and both callers loop only while text
  // is left.
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  size_t n;
  uint32_t v, min;
  if ((b0 & 0xe0) == 0xc0) {
    // min is the smallest value that needs n bytes. The bytes C0 80 give v = 0, below 0x80, and so
    // are refused as overlong.
    n = 2, v = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    n = 3, v = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    n = 4, v = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; i++) {
    const auto b = static_cast<uint8_t>(s[i]);
    if ((b & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts with v = 3 and ends as 3 << 6 | 0x29 =
    // 0xe9.
    v = v << 6 | (b & 0x3f);
  }
  if (v < min || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  *cp = v;
  return n;
}

constexpr std::pair<uint32_t, const char*> kEscapes[] = {
    {'"', "\\\""}, {'\\', "\\\\"}, {'\a', "\\a"}, {'\b', "\\b"}, {'\f', "\\f"},
    {'\n', "\\n"}, {'\r', "\\r"},  {'\t', "\\t"}, {'\v', "\\v"}};

std::string Hex(const char* format, uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

}  // namespace

size_t CodePoints(std::string_view s) {
  size_t count = 0;
  while (!s.empty()) {
    uint32_t cp;
    const size_t n = DecodeUTF8(s, &cp);
    s.remove_prefix(n == 0 ? 1 : n);
    count++;
  }
  return count;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    uint32_t cp;
    const size_t n = DecodeUTF8(s, &cp);
    if (n == 0) {
      // The cast keeps a byte such as 0xff from being sign-extended to ffffffff where char is
      // signed.
      out += Hex("\\x%02x", static_cast<uint8_t>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    // Named escapes come first; otherwise a newline would match the control range below and print
    // as \x0a.
    const auto* esc = std::find_if(std::begin(kEscapes), std::end(kEscapes),
                                   [cp](const auto& e) { return e.first == cp; });
    if (esc != std::end(kEscapes)) {
      out += esc->second;
    } else if (cp < 0x20 || cp == 0x7f) {
      out += Hex("\\x%02x", cp);
    } else if ((cp >= 0x80 && cp < 0xa0) || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff) {
      out += Hex("\\u%04x", cp);
    } else {
      out += s.substr(0, n);
    }
    s.remove_prefix(n);
  }
  return out + "\"";
}

std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  for (size_t n = CodePoints(s); n < width; n++) out += ' ';
  return out;
}

std::string FormatRights(const host::Rights& r) {
  auto on = [](bool b) { return b ? "on" : "off"; };
  return std::string("control=") + on(r.control) + " clipboard=" + on(r.clipboard) +
         " files=" + on(r.files) + " power=" + on(r.power) + " unattended=" + on(r.unattended);
}

}  // namespace kr::cmd
