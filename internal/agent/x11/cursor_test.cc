/*
 * Checks PaintCursor on a small grey picture, comparing the blue and red bytes of its pixels with
 * hand-worked values. A table moves one cursor about by pointer, hot spot and origin, so that it
 * lies inside, across an edge or wholly outside. A separate test covers a pixel span that is too
 * short.
 */
#include "internal/agent/x11/cursor.h"

#include <gtest/gtest.h>

#include <vector>

namespace kr::agent::x11 {
namespace {

// A 4 x 4 picture of grey 100 with a 2 x 2 cursor: opaque white, half-transparent black, fully
// transparent, opaque red (premultiplied ARGB).
TEST(PaintCursor, BlendsAtHotSpotAndClipsToThePicture) {
  // Over grey 100 the blue bytes become 255, 50, 100 and 0, in this order; the third pixel leaves
  // the picture as it was.
  const std::vector<uint32_t> cursor = {0xFFFFFFFF, 0x80000000, 0x00000000, 0xFFFF0000};
  struct Case {
    const char* name;
    // The cursor's corner lands at pointer minus hot spot minus origin: 101 - 0 - 100 = 1 across
    // and 51 - 0 - 50 = 1 down, the same place as in the first case.
    int x, y, xhot, yhot, origin_x, origin_y;
    // Expected blue byte of each picture pixel, row after row.
    std::vector<int> blue;
    // Pixel 10 is row 2, column 2: the cursor's last pixel when its corner is at (1, 1).
    int red_at;  // index of the pixel that turns red, or -1
  } cases[] = {
      {"hot spot at the origin",
       1,
       1,
       0,
       0,
       0,
       0,
       {100, 100, 100, 100, 100, 255, 50, 100, 100, 100, 0, 100, 100, 100, 100, 100},
       10},
      {"the hot spot lies on the pointer",
       2,
       2,
       1,
       1,
       0,
       0,
       {100, 100, 100, 100, 100, 255, 50, 100, 100, 100, 0, 100, 100, 100, 100, 100},
       10},
      {"clipped at the top left",
       0,
       0,
       1,
       1,
       0,
       0,
       {0, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100},
       0},
      {"clipped at the bottom right",
       3,
       3,
       0,
       0,
       0,
       0,
       {100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 255},
       -1},
      {"monitor origin moves the cursor",
       101,
       51,
       0,
       0,
       100,
       50,
       {100, 100, 100, 100, 100, 255, 50, 100, 100, 100, 0, 100, 100, 100, 100, 100},
       10},
      {"cursor on another monitor leaves no trace", 10, 10, 0, 0, 0, 0, std::vector<int>(16, 100),
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> picture(4 * 4 * 4, 100);
    PaintCursor(picture.data(), 4, 4, c.origin_x, c.origin_y,
                CursorImage{.x = c.x,
                            .y = c.y,
                            .xhot = c.xhot,
                            .yhot = c.yhot,
                            .width = 2,
                            .height = 2,
                            .argb = cursor});
    for (int i = 0; i < 16; ++i) {
      EXPECT_EQ(picture[i * 4 + 0], c.blue[i]) << "pixel " << i;
      const int red = picture[i * 4 + 2];
      if (i == c.red_at) {
        EXPECT_EQ(red, 255) << "pixel " << i;
      } else if (c.blue[i] == 100) {
        // Blue 100 marks a pixel the cursor must not alter, so its red has to be 100 too.
        EXPECT_EQ(red, 100) << "pixel " << i;
      }
    }
  }
}

// One pixel is given where 2 x 2 needs four; the cursor would lie inside the picture, so only the
// size check keeps it unchanged.
TEST(PaintCursor, ImageShorterThanItsSizeIsIgnored) {
  std::vector<uint8_t> picture(4 * 4 * 4, 100);
  const std::vector<uint32_t> cursor = {0xFFFFFFFF};
  PaintCursor(picture.data(), 4, 4, 0, 0, CursorImage{.width = 2, .height = 2, .argb = cursor});
  EXPECT_EQ(picture, std::vector<uint8_t>(4 * 4 * 4, 100));
}

}  // namespace
}  // namespace kr::agent::x11
