// A producer's RTP stream in RFC 4571 framing (16-bit length, then the packet) as the forwarder
// reads it, cut into reads of sizes the fuzzer chooses.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "internal/media/forwarder.h"

using namespace kr;

namespace {

// Hands out the stream's bytes in the reads given, then the end of the stream.
class Reads : public base::ReadCloser {
 public:
  explicit Reads(std::vector<std::vector<uint8_t>> reads) : reads_(std::move(reads)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    while (next_ < reads_.size() && offset_ == reads_[next_].size()) {
      ++next_;
      offset_ = 0;
    }
    if (next_ == reads_.size()) return base::Status::EndOfStream();
    const std::vector<uint8_t>& r = reads_[next_];
    const size_t n = std::min(buf.size(), r.size() - offset_);
    std::memcpy(buf.data(), r.data() + offset_, n);
    offset_ += n;
    return n;
  }
  void Close() override {}

 private:
  std::vector<std::vector<uint8_t>> reads_;
  size_t next_ = 0, offset_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first two bytes choose the size of every read; the rest is the stream.
  FuzzedDataProvider in(data, size);
  const size_t read_size = in.ConsumeIntegralInRange<size_t>(1, 70000);
  std::vector<std::vector<uint8_t>> reads;
  while (in.remaining_bytes() > 0) reads.push_back(in.ConsumeBytes<uint8_t>(read_size));
  Reads stream(std::move(reads));
  base::Duration now{};
  media::Forwarder forwarder(
      90000, [](std::span<const uint8_t>) { return base::Status(); },
      [&now] { return now += std::chrono::milliseconds(5); });
  (void)forwarder.Forward(stream);
  return 0;
}
