// Test helper for H.264: decoding access units with libavcodec to prove a stream is decodable and
// to look at its pictures, beside the RTP helpers of rtp_check.h that bring them. For tests only.
//
// Thread-safety: none; each object belongs to one test task.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "internal/agent/testing/rtp_check.h"
#include "internal/base/status.h"

namespace kr::agent::testing {

struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> luma;  // width x height, no padding
};

class Decoder {
 public:
  Decoder();
  ~Decoder();
  // Decodes one access unit; the decoder runs without delay, so each picture comes out of the
  // call that gave its access unit.
  base::Result<std::vector<Picture>> Decode(std::span<const uint8_t> access_unit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kr::agent::testing
