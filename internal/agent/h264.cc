/*
 * Finds NAL units by scanning for start codes, and builds on that scan to keep the latest SPS and
 * PPS for IDR pictures that lack them. Units are views, so bytes are copied only when sets are
 * remembered or inserted.
 */
#include "internal/agent/h264.h"

namespace kr::agent {

std::vector<std::span<const uint8_t>> SplitNalUnits(std::span<const uint8_t> stream) {
  std::vector<std::span<const uint8_t>> units;
  const size_t n = stream.size();
  bool open = false;
  size_t begin = 0;
  size_t i = 0;
  while (i + 3 <= n) {
    if (stream[i] != 0 || stream[i + 1] != 0 || stream[i + 2] != 1) {
      i++;
      continue;
    }
    if (open) {
      // A zero right before the start code is the first byte of a four-byte start code.
      const size_t end = (i > begin && stream[i - 1] == 0) ? i - 1 : i;
      // For 00 00 01 41 00 00 00 01 the second match is at i = 5 and the zero at 4 is dropped,
      // leaving the unit 41.
      units.push_back(stream.subspan(begin, end - begin));
    }
    open = true;
    begin = i + 3;
    i += 3;
  }
  if (open && begin < n) units.push_back(stream.subspan(begin));
  return units;
}

std::span<const uint8_t> ParamSets::Fix(std::span<const uint8_t> access_unit) {
  bool idr = false, has_sps = false;
  for (auto nal : SplitNalUnits(access_unit)) {
    // NalTypeOf reads the first byte, which an empty unit lacks.
    if (nal.empty()) continue;
    switch (NalTypeOf(nal)) {
      case kNalIdr:
        idr = true;
        break;
      case kNalSps:
        sps_.assign(nal.begin(), nal.end());
        has_sps = true;
        break;
      case kNalPps:
        pps_.assign(nal.begin(), nal.end());
        break;
      default:
        break;
    }
  }
  // The sets of this access unit are already stored, so a new PPS that came without an SPS is the
  // one inserted.
  if (!idr || has_sps || sps_.empty() || pps_.empty()) return access_unit;
  static constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
  fixed_.clear();
  fixed_.insert(fixed_.end(), std::begin(kStartCode), std::end(kStartCode));
  fixed_.insert(fixed_.end(), sps_.begin(), sps_.end());
  fixed_.insert(fixed_.end(), std::begin(kStartCode), std::end(kStartCode));
  fixed_.insert(fixed_.end(), pps_.begin(), pps_.end());
  fixed_.insert(fixed_.end(), access_unit.begin(), access_unit.end());
  return fixed_;
}

}  // namespace kr::agent
