// FitSize: the rule that fits a screen into a maximum video size. A larger screen is scaled
// down keeping its aspect ratio (never enlarged); both sides are then rounded down to even
// numbers, as the H.264 encoder's 4:2:0 pictures need.
//
// Thread-safety: a pure function.
#pragma once

#include <utility>

namespace kr::media {

// The size {width, height} that w × h gets within max_w × max_h.
std::pair<int, int> FitSize(int w, int h, int max_w, int max_h);

}  // namespace kr::media
