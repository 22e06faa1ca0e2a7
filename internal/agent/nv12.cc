#include "internal/agent/nv12.h"

#include <cassert>
#include <vector>

namespace kr::agent {
namespace {

// 32-bit arithmetic gives the same results as 64-bit here (every sum stays within +-60000) and
// lets the compiler use twice as many lanes. Right shifts of negative values round toward minus
// infinity, which the chroma formulas rely on.
inline uint8_t Luma(int32_t b, int32_t g, int32_t r) {
  return static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}
inline uint8_t ChromaU(int32_t b, int32_t g, int32_t r) {
  return static_cast<uint8_t>(((112 * b - 38 * r - 74 * g + 128) >> 8) + 128);
}
inline uint8_t ChromaV(int32_t b, int32_t g, int32_t r) {
  return static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

// One sampled destination row split into colour planes, so that the arithmetic runs over
// contiguous arrays that the compiler vectorises; only the sampling itself is a gather.
struct Row {
  explicit Row(int w) : b(w), g(w), r(w) {}
  std::vector<int32_t> b, g, r;
};

void Sample(Row& row, const uint8_t* src_row, const std::vector<int32_t>& xo, int sw, int w) {
  int32_t* __restrict b = row.b.data();
  int32_t* __restrict g = row.g.data();
  int32_t* __restrict r = row.r.data();
  if (sw == w) {  // unscaled: a plain de-interleave
    for (int j = 0; j < w; j++) {
      b[j] = src_row[4 * j];
      g[j] = src_row[4 * j + 1];
      r[j] = src_row[4 * j + 2];
    }
    return;
  }
  for (int j = 0; j < w; j++) {
    const uint8_t* p = src_row + xo[j];
    b[j] = p[0];
    g[j] = p[1];
    r[j] = p[2];
  }
}

void LumaRow(uint8_t* __restrict y, const Row& row, int w) {
  const int32_t* __restrict b = row.b.data();
  const int32_t* __restrict g = row.g.data();
  const int32_t* __restrict r = row.r.data();
  for (int j = 0; j < w; j++) y[j] = Luma(b[j], g[j], r[j]);
}

void ChromaRow(uint8_t* __restrict uv, const Row& top, const Row& bottom, int w) {
  const int32_t* __restrict b0 = top.b.data();
  const int32_t* __restrict g0 = top.g.data();
  const int32_t* __restrict r0 = top.r.data();
  const int32_t* __restrict b1 = bottom.b.data();
  const int32_t* __restrict g1 = bottom.g.data();
  const int32_t* __restrict r1 = bottom.r.data();
  for (int k = 0; k < w / 2; k++) {
    const int j = 2 * k;
    const int32_t b = (b0[j] + b0[j + 1] + b1[j] + b1[j + 1]) >> 2;
    const int32_t g = (g0[j] + g0[j + 1] + g1[j] + g1[j + 1]) >> 2;
    const int32_t r = (r0[j] + r0[j + 1] + r1[j] + r1[j + 1]) >> 2;
    uv[j] = ChromaU(b, g, r);
    uv[j + 1] = ChromaV(b, g, r);
  }
}

}  // namespace

void BgraToNv12(std::span<uint8_t> dst, int w, int h, const uint8_t* src, int sw, int sh,
                int stride) {
  assert(w > 0 && h > 0 && w % 2 == 0 && h % 2 == 0 && sw > 0 && sh > 0);
  assert(dst.size() >= Nv12Size(w, h));
  std::vector<int32_t> xo(w);
  for (int j = 0; j < w; j++) xo[j] = static_cast<int32_t>(int64_t{sw} * j / w * 4);
  auto row_of = [&](int i) { return src + static_cast<int64_t>(stride) * (int64_t{sh} * i / h); };
  uint8_t* luma = dst.data();
  uint8_t* chroma = dst.data() + static_cast<size_t>(w) * h;
  Row top(w), bottom(w);
  // Rows go in pairs: both feed luma, and together one row of chroma (h is even).
  for (int i = 0; i < h; i += 2) {
    Sample(top, row_of(i), xo, sw, w);
    Sample(bottom, row_of(i + 1), xo, sw, w);
    LumaRow(luma + static_cast<size_t>(i) * w, top, w);
    LumaRow(luma + static_cast<size_t>(i + 1) * w, bottom, w);
    ChromaRow(chroma + static_cast<size_t>(i / 2) * w, top, bottom, w);
  }
}

}  // namespace kr::agent
