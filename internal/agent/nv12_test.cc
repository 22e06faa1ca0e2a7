/*
 * Checks BgraToNv12 in two ways: against values worked out by hand for small pictures, and byte
 * for byte against Reference, a slow and plain version of the same formulas, for random pictures
 * at many scales. Bgra builds the source, with optional row padding, and Convert runs the code
 * under test on it. Comparisons are exact, so a change in rounding or in the sampled positions
 * fails here even if no eye would see it.
 */
#include "internal/agent/nv12.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace kr::agent {
namespace {

// Members stand in memory order, so red is {0, 0, 255}.
struct Bgr {
  uint8_t b, g, r;
};

// A BGRA picture whose buffer ends right after its last pixel, so reading past it is caught by
// the sanitizers.
struct Bgra {
  // The last row has no padding: 101 x 77 with a stride of 408 takes 408 * 76 + 404 = 31412 bytes.
  Bgra(int w, int h, int stride) : w(w), h(h), stride(stride) {
    data.resize(static_cast<size_t>(stride) * (h - 1) + 4 * w, 0xEE);
  }
  void Set(int x, int y, Bgr c, uint8_t a = 0xFF) {
    uint8_t* p = &data[static_cast<size_t>(y) * stride + 4 * x];
    p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = a;
  }
  void Fill(Bgr c) {
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) Set(x, y, c);
  }
  int w, h, stride;
  std::vector<uint8_t> data;
};

std::vector<uint8_t> Convert(const Bgra& src, int w, int h) {
  // Prefilled with 0xAB (171), which none of the solid-colour cases expects, so a byte left
  // unwritten shows up there.
  std::vector<uint8_t> dst(Nv12Size(w, h), 0xAB);
  BgraToNv12(dst, w, h, src.data.data(), src.w, src.h, src.stride);
  return dst;
}

// The conversion written out plainly, pixel by pixel in 64-bit arithmetic.
std::vector<uint8_t> Reference(const Bgra& s, int w, int h) {
  std::vector<uint8_t> dst(Nv12Size(w, h));
  // The division comes before the factor 4, so the offset lands on the start of a pixel: with s.w
  // = 3, w = 2 and j = 1, 3 * 1 / 2 = 1 gives byte 4, not 6.
  auto px = [&](int i, int j) {
    return &s.data[static_cast<size_t>(s.stride) * (int64_t{s.h} * i / h) +
                   int64_t{s.w} * j / w * 4];
  };
  for (int i = 0; i < h; i++) {
    for (int j = 0; j < w; j++) {
      const uint8_t* p = px(i, j);
      int64_t b = p[0], g = p[1], r = p[2];
      dst[i * w + j] = static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
    }
  }
  for (int i = 0; i < h; i += 2) {
    for (int j = 0; j < w; j += 2) {
      int64_t b = 0, g = 0, r = 0;
      for (int di = 0; di < 2; di++) {
        for (int dj = 0; dj < 2; dj++) {
          const uint8_t* p = px(std::min(i + di, h - 1), std::min(j + dj, w - 1));
          b += p[0], g += p[1], r += p[2];
        }
      }
      b >>= 2, g >>= 2, r >>= 2;
      dst[w * h + (i / 2) * w + j] =
          static_cast<uint8_t>(((112 * b - 38 * r - 74 * g + 128) >> 8) + 128);
      dst[w * h + (i / 2) * w + j + 1] =
          static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
    }
  }
  return dst;
}

TEST(Nv12, SolidColoursGiveTheirLimitedRangeValues) {
  struct Case {
    const char* name;
    Bgr colour;
    uint8_t y, u, v;
  } cases[] = {
      {"white", {255, 255, 255}, 235, 128, 128}, {"black", {0, 0, 0}, 16, 128, 128},
      {"red", {0, 0, 255}, 82, 90, 240},         {"green", {0, 255, 0}, 144, 54, 34},
      {"blue", {255, 0, 0}, 41, 240, 110},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bgra src(6, 4, 6 * 4);
    src.Fill(c.colour);
    auto dst = Convert(src, 6, 4);
    for (int k = 0; k < 6 * 4; k++) ASSERT_EQ(dst[k], c.y) << k;
    for (int k = 6 * 4; k < static_cast<int>(dst.size()); k += 2) {
      ASSERT_EQ(dst[k], c.u) << k;
      ASSERT_EQ(dst[k + 1], c.v) << k;
    }
  }
}

// The blue sum 46 shifts to 11, green 86 to 21 and red 127 to 31. U is then (-1372 >> 8) + 128 =
// -6 + 128 = 122; rounding toward zero would give 123. The four alpha values differ so that any
// use of them would show.
TEST(Nv12, ChromaAveragesTheBlockRoundingDownAndIgnoresAlpha) {
  Bgra src(2, 2, 8);
  src.Set(0, 0, {10, 20, 30}, 0);
  src.Set(1, 0, {11, 21, 31}, 7);
  src.Set(0, 1, {12, 22, 32}, 200);
  src.Set(1, 1, {13, 23, 34}, 255);
  // Averages B 11, G 21, R 31 (each sum shifted down); U is negative before its offset.
  EXPECT_EQ(Convert(src, 2, 2), (std::vector<uint8_t>{35, 36, 37, 38, 122, 133}));
}

TEST(Nv12, HalvingTakesEverySecondPixelFromTheTopLeft) {
  // Each source pixel gets its own grey level so the sampled positions show in the luma.
  Bgra src(8, 4, 8 * 4);
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 8; x++) {
      // Levels run from 0 to 248 and fit a byte. Halving samples rows 0 and 2, and row 2 starts at
      // 8 * 16 = 128.
      const uint8_t v = static_cast<uint8_t>(8 * (8 * y + x));
      src.Set(x, y, {v, v, v});
    }
  auto dst = Convert(src, 4, 2);
  // With equal channels the luma weights add up: 66 + 129 + 25 = 220.
  const auto grey = [](int v) { return static_cast<uint8_t>(((220 * v + 128) >> 8) + 16); };
  const std::vector<uint8_t> luma(dst.begin(), dst.begin() + 8);
  EXPECT_EQ(luma, (std::vector<uint8_t>{grey(0), grey(16), grey(32), grey(48), grey(128), grey(144),
                                        grey(160), grey(176)}));
}

TEST(Nv12, MatchesThePlainConversionForEveryScale) {
  struct Case {
    int sw, sh, pad, w, h;
  } cases[] = {
      {64, 48, 0, 64, 48},                               // same size
      {66, 50, 12, 66, 50},                              // same size, padded rows
      {2560, 1440, 0, 1280, 720}, {101, 77, 4, 40, 30},  // odd source, shrink
      {33, 17, 0, 96, 64},                               // enlarge
      {1366, 768, 8, 1280, 720},  {3, 5, 0, 2, 2},
  };
  // A fixed seed gives the same pictures on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.w << "x" << c.h);
    Bgra src(c.sw, c.sh, c.sw * 4 + c.pad);
    // Padding and alpha bytes are random too, so reading them as colour would break the match.
    for (auto& b : src.data) b = static_cast<uint8_t>(rng());
    ASSERT_EQ(Convert(src, c.w, c.h), Reference(src, c.w, c.h));
  }
}

}  // namespace
}  // namespace kr::agent
