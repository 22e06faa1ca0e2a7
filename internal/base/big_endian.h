// Big-endian (network order) loads and stores of 16- and 32-bit unsigned integers, for the wire
// formats that put their numbers most significant byte first: RTP and RTCP headers, RFC 4571
// framing, STUN, the agent's frame headers; and a 64-bit load for digests read as numbers. One
// set of helpers, so no format packs its bytes by hand.
//
// The pointer forms read or write exactly 2, 4 or 8 bytes at p, which the caller guarantees are
// there; the Append forms grow a byte container (std::vector<uint8_t> or std::string).
//
// Thread-safety: pure functions on caller-owned memory.
#pragma once

#include <cstdint>

namespace kr::base {

inline uint16_t LoadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

inline uint32_t LoadU32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

inline uint64_t LoadU64(const uint8_t* p) { return uint64_t{LoadU32(p)} << 32 | LoadU32(p + 4); }

inline void StoreU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline void StoreU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

template <class Bytes>
void AppendU16(Bytes& out, uint16_t v) {
  uint8_t b[2];
  StoreU16(b, v);
  out.insert(out.end(), b, b + sizeof b);
}

template <class Bytes>
void AppendU32(Bytes& out, uint32_t v) {
  uint8_t b[4];
  StoreU32(b, v);
  out.insert(out.end(), b, b + sizeof b);
}

}  // namespace kr::base
