/*
 * Clips the cursor's rectangle to the picture, then blends colour bytes in place, leaving the
 * fourth byte of each pixel alone.
 */
#include "internal/agent/x11/cursor.h"

#include <algorithm>

namespace kr::agent::x11 {

void PaintCursor(uint8_t* bgra, int w, int h, int origin_x, int origin_y, const CursorImage& c) {
  if (c.argb.size() < static_cast<size_t>(c.width) * static_cast<size_t>(c.height)) return;
  // May be negative: pointer 0 with hot spot 1 gives left -1, so drawing starts at picture column
  // 0 with cursor column 1.
  const int left = c.x - c.xhot - origin_x;
  const int top = c.y - c.yhot - origin_y;
  const int x0 = std::max(0, left), x1 = std::min(w, left + c.width);
  const int y0 = std::max(0, top), y1 = std::min(h, top + c.height);
  for (int y = y0; y < y1; ++y) {
    const size_t src_row = static_cast<size_t>(y - top) * c.width;
    uint8_t* row = bgra + static_cast<size_t>(y) * w * 4;
    for (int x = x0; x < x1; ++x) {
      const uint32_t p = c.argb[src_row + static_cast<size_t>(x - left)];
      const uint32_t a = p >> 24;
      if (a == 0 && (p & 0xFFFFFF) == 0) continue;
      uint8_t* d = row + static_cast<size_t>(x) * 4;
      // Premultiplied: the cursor's colour plus what shows through it.
      for (int k = 0; k < 3; ++k) {
        const uint32_t s = (p >> (8 * k)) & 0xFF;
        // Adding 127 rounds to nearest: black at alpha 128 over 100 gives (100 * 127 + 127) / 255
        // = 50.
        const uint32_t v = s + (d[k] * (255 - a) + 127) / 255;
        d[k] = static_cast<uint8_t>(std::min<uint32_t>(v, 255));
      }
    }
  }
}

}  // namespace kr::agent::x11
