#include "internal/media/loss_meter.h"

#include <algorithm>
#include <cstdint>

namespace kr::media {

namespace {

// b − a of two 24-bit cumulative-lost counters, across a wrap of the field.
int32_t LostSince(int32_t a, int32_t b) {
  const int32_t d = static_cast<int32_t>(static_cast<uint32_t>(b - a) & 0xffffff);
  return d >= 0x800000 ? d - 0x1000000 : d;
}

}  // namespace

void LossMeter::Report(const ReceptionReport& r) {
  // Serial-number order: the extended sequence number wraps too.
  if (newest_ && static_cast<int32_t>(r.highest_seq - newest_->highest_seq) < 0) return;
  newest_ = r;
  if (!start_) start_ = r;
}

std::optional<double> LossMeter::Measure() {
  if (!start_) return std::nullopt;
  const uint32_t expected = newest_->highest_seq - start_->highest_seq;
  if (expected == 0) return std::nullopt;
  const int32_t lost = LostSince(start_->lost, newest_->lost);
  start_ = newest_;
  return std::clamp(static_cast<double>(lost) / expected, 0.0, 1.0);
}

}  // namespace kr::media
