#include "internal/media/forwarder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "internal/base/big_endian.h"
#include "internal/media/rtp.h"

namespace kr::media {
namespace {

constexpr size_t kBufferSize = 65536;

// Reads a stream through one fixed buffer, so small frames cost no read call each.
class BufferedReader {
 public:
  explicit BufferedReader(base::ReadCloser& r) : r_(r), buf_(kBufferSize) {}

  // Fills out exactly. A stream that ends part way fails with "unexpected EOF", one that ends
  // before the first byte with its own error.
  base::Status ReadFull(std::span<uint8_t> out) {
    size_t got = 0;
    while (got < out.size()) {
      if (start_ == end_) {
        auto n = r_.Read(buf_);
        if (!n.ok()) {
          if (got > 0 && n.status().code() == base::Status::Code::kEndOfStream) {
            return base::Status::UnexpectedEndOfStream();
          }
          return n.status();
        }
        start_ = 0;
        end_ = *n;
      }
      const size_t k = std::min(out.size() - got, end_ - start_);
      std::memcpy(out.data() + got, buf_.data() + start_, k);
      start_ += k;
      got += k;
    }
    return base::Status::OK();
  }

 private:
  base::ReadCloser& r_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0, end_ = 0;  // unread bytes of buf_
};

}  // namespace

base::Duration SteadyNow() { return std::chrono::steady_clock::now().time_since_epoch(); }

Forwarder::Forwarder(double clock_rate, WriteFunc write, SteadyTime now)
    : clock_rate_(clock_rate), write_(std::move(write)), now_(std::move(now)) {}

base::Status Forwarder::Forward(base::ReadCloser& stream) {
  BufferedReader in(stream);
  std::vector<uint8_t> buf(kBufferSize);
  RtpHeader header;
  bool first = true;
  uint32_t offset = 0;
  for (;;) {
    uint8_t prefix[2];
    if (auto st = in.ReadFull(prefix); !st.ok()) return st;
    const std::span<uint8_t> packet(buf.data(), base::LoadU16(prefix));
    if (auto st = in.ReadFull(packet); !st.ok()) {
      // The length was read, so the stream ended inside a frame.
      if (st.code() == base::Status::Code::kEndOfStream)
        return base::Status::UnexpectedEndOfStream();
      return st;
    }
    if (!ParseRtp(packet, header)) continue;
    {
      std::lock_guard lock(mu_);
      const base::Duration now = now_();
      if (first) {
        uint32_t base = last_ts_;
        if (last_out_) {
          // Time never runs backwards in the stream, whatever the time source does.
          const double seconds =
              std::max(std::chrono::duration<double>(now - *last_out_).count(), 0.0);
          const auto ticks = static_cast<int64_t>(std::trunc(seconds * clock_rate_));
          base = last_ts_ + static_cast<uint32_t>(ticks) + 1;
        }
        offset = base - header.timestamp;
        first = false;
      }
      last_ts_ = header.timestamp + offset;
      SetRtpTimestamp(packet, last_ts_);
      SetRtpSequence(packet, seq_++);
      last_out_ = now;
    }
    if (auto st = write_(packet); !st.ok() && st.code() != base::Status::Code::kClosed) {
      return st;
    }
  }
}

}  // namespace kr::media
