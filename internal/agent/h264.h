// H.264 Annex B helpers: splitting a byte stream into NAL units, and the parameter-set fix-up
// that puts the last seen SPS and PPS in front of an IDR picture that arrives without them, so
// that a receiver who joined late or lost packets can decode from any IDR picture.
//
// Thread-safety: SplitNalUnits is pure; a ParamSets belongs to one video stream and its task.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kr::agent {

enum NalType : uint8_t { kNalSlice = 1, kNalIdr = 5, kNalSps = 7, kNalPps = 8, kNalFuA = 28 };

// The type of a NAL unit: the low five bits of its first byte.
inline uint8_t NalTypeOf(std::span<const uint8_t> nal) { return nal[0] & 0x1F; }

// The NAL units of an Annex B stream, without their start codes (00 00 01 or 00 00 00 01), as
// views into `stream`. Bytes before the first start code belong to no unit; a start code right
// after another yields an empty unit, which users skip.
std::vector<std::span<const uint8_t>> SplitNalUnits(std::span<const uint8_t> stream);

// The parameter sets of one video stream; a new stream starts with a new ParamSets.
class ParamSets {
 public:
  // Remembers the SPS and PPS of the access unit and returns it, preceded by the remembered SPS
  // and PPS when it holds an IDR picture but no SPS. Without an IDR picture, or before both an
  // SPS and a PPS were ever seen, it is returned as it is. The result is `access_unit` itself or
  // a view into this object, valid until the next call.
  std::span<const uint8_t> Fix(std::span<const uint8_t> access_unit);

 private:
  std::vector<uint8_t> sps_, pps_;
  std::vector<uint8_t> fixed_;  // reused for the access units that get parameter sets
};

}  // namespace kr::agent
