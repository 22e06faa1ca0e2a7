// BGRA to NV12: the conversion of a captured picture into what the H.264 encoder takes, with
// nearest-neighbour scaling and the BT.601 limited-range integer coefficients (white gives Y 235,
// black Y 16, grey U = V = 128). The result is exact: every implementation of this conversion
// gives the same bytes.
//
// Thread-safety: a pure function; concurrent calls on distinct destinations are fine.
#pragma once

#include <cstdint>
#include <span>

namespace kr::agent {

// The size of an NV12 picture of w x h pixels.
constexpr size_t Nv12Size(int w, int h) { return static_cast<size_t>(w) * h * 3 / 2; }

// Converts the sw x sh BGRA picture `src` (rows `stride` bytes apart, the fourth byte of each
// pixel ignored) into the w x h NV12 picture `dst`: a w x h luma plane, then h/2 rows of w bytes
// of interleaved U, V, one pair per 2 x 2 block. Destination pixel (i, j) samples source pixel
// (sh * i / h, sw * j / w); each chroma pair averages the four samples of its block, rounding
// down. w and h are even and positive, sw and sh positive, dst holds Nv12Size(w, h) bytes and
// src at least stride * (sh - 1) + 4 * sw bytes.
void BgraToNv12(std::span<uint8_t> dst, int w, int h, const uint8_t* src, int sw, int sh,
                int stride);

}  // namespace kr::agent
