// LossMeter: the share of a stream's packets lost over a period, from the cumulative counters of
// the master's reception reports (RFC 3550, 6.4.1): packets lost and the extended highest sequence
// number received. A master reports as often as it likes, and reports may come late or twice;
// the newest one (highest sequence number) stands for the stream, and a period's loss is what the
// two counters grew by between the newest report at its start and the newest at its end. The
// per-report fraction lost would only tell about the last moments before the period ended.
//
// Thread-safety: none; the caller serialises Report and Measure.
#pragma once

#include <optional>

#include "internal/media/rtcp.h"

namespace kr::media {

class LossMeter {
 public:
  void Report(const ReceptionReport& r);
  // The fraction lost (0 to 1) since the previous Measure, or since the first report; none when
  // no report about newer packets came meanwhile.
  std::optional<double> Measure();

 private:
  std::optional<ReceptionReport> start_;   // newest at the last Measure, or the first one
  std::optional<ReceptionReport> newest_;  // newest so far
};

}  // namespace kr::media
