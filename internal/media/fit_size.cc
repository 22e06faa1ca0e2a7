/*
 * Scales both sides by the smaller ratio: 1366x768 into 1280x720 gives 1280x719, then the even
 * 1280x718.
 */
#include "internal/media/fit_size.h"

#include <algorithm>

namespace kr::media {

std::pair<int, int> FitSize(int w, int h, int max_w, int max_h) {
  if (w > max_w || h > max_h) {
    const double s = std::min(static_cast<double>(max_w) / w, static_cast<double>(max_h) / h);
    w = static_cast<int>(w * s);
    h = static_cast<int>(h * s);
  }
  return {w & ~1, h & ~1};
}

}  // namespace kr::media
