// Painting the pointer's cursor into a captured picture. X gives the cursor as premultiplied
// ARGB pixels with a hot spot; the hot spot lies on the pointer position.
//
// Thread-safety: a pure function.
#pragma once

#include <cstdint>
#include <span>

namespace kr::agent::x11 {

struct CursorImage {
  int x = 0, y = 0;        // pointer position on the screen
  int xhot = 0, yhot = 0;  // hot spot within the image
  int width = 0, height = 0;
  std::span<const uint32_t> argb;  // width * height premultiplied ARGB pixels, row after row
};

// Blends the cursor over the w x h BGRA picture (rows w * 4 bytes) whose top-left corner is at
// (origin_x, origin_y) on the screen, clipped to the picture.
void PaintCursor(uint8_t* bgra, int w, int h, int origin_x, int origin_y, const CursorImage& c);

}  // namespace kr::agent::x11
