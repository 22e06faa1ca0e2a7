// Helpers for the media tests: RTP packets and their framing, a producer backed by synchronous
// pipes that tells the test about every start, and a log that tests can read.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/big_endian.h"
#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/pipe.h"
#include "internal/media/forwarder.h"
#include "internal/media/producer.h"
#include "internal/media/rtp.h"

namespace kr::media::testing {

using Bytes = std::vector<uint8_t>;

struct RtpFields {
  uint16_t seq = 0;
  uint32_t ts = 0;
  uint8_t pt = 96;
  bool marker = false;
  uint32_t ssrc = 0x11223344;
  std::vector<uint32_t> csrcs;
  Bytes extension;  // whole 32-bit words; present when not empty
  std::string payload = "payload";
  uint8_t padding = 0;
};

inline Bytes Rtp(const RtpFields& f) {
  Bytes b;
  b.push_back(static_cast<uint8_t>(0x80 | (f.padding ? 0x20 : 0) |
                                   (f.extension.empty() ? 0 : 0x10) | f.csrcs.size()));
  b.push_back(static_cast<uint8_t>((f.marker ? 0x80 : 0) | f.pt));
  base::AppendU16(b, f.seq);
  base::AppendU32(b, f.ts);
  base::AppendU32(b, f.ssrc);
  for (uint32_t c : f.csrcs) base::AppendU32(b, c);
  if (!f.extension.empty()) {
    base::AppendU16(b, 0xbede);
    base::AppendU16(b, static_cast<uint16_t>(f.extension.size() / 4));
    b.insert(b.end(), f.extension.begin(), f.extension.end());
  }
  b.insert(b.end(), f.payload.begin(), f.payload.end());
  for (int i = 1; i < f.padding; ++i) b.push_back(0);
  if (f.padding) b.push_back(f.padding);
  return b;
}

inline Bytes Rtp(uint16_t seq, uint32_t ts) { return Rtp(RtpFields{.seq = seq, .ts = ts}); }

// The packet preceded by its 16-bit big-endian length.
inline Bytes Frame(const Bytes& packet) {
  Bytes b;
  base::AppendU16(b, static_cast<uint16_t>(packet.size()));
  b.insert(b.end(), packet.begin(), packet.end());
  return b;
}

inline Bytes Frames(std::initializer_list<Bytes> packets) {
  Bytes b;
  for (const Bytes& p : packets) {
    Bytes f = Frame(p);
    b.insert(b.end(), f.begin(), f.end());
  }
  return b;
}

// Steady time that moves with a fake clock.
inline SteadyTime SteadyTimeOf(base::FakeClock& clock) {
  return [&clock] { return clock.Now().time_since_epoch(); };
}

// Sequence number and timestamp of a written packet.
struct SeqTs {
  uint16_t seq;
  uint32_t ts;
  bool operator==(const SeqTs&) const = default;
};

inline SeqTs HeaderOf(const Bytes& packet) {
  RtpHeader h;
  if (!ParseRtp(packet, h)) return {0xffff, 0xffffffff};
  return {h.sequence, h.timestamp};
}

// A producer whose starts the test drives: each Start fails with the next scripted error, if
// any, or returns the reading end of a new pipe. Either way the test learns of it through
// `started`.
class TestProducer : public Producer {
 public:
  struct Started {
    std::shared_ptr<base::PipeWriter> writer;  // null for a failed start
    base::Context ctx;
    base::Time at;
  };

  explicit TestProducer(base::Clock& clock) : clock_(clock) {}

  void FailStarts(std::initializer_list<std::string> errors) {
    std::lock_guard lock(mu_);
    for (const auto& e : errors) failures_.push_back(e);
  }

  bool Keyframe() override {
    const bool ok = keyframe_ok.load();  // decided before the test hears of the call
    keyframes.TrySend(true);
    return ok;
  }

  base::Result<std::unique_ptr<base::ReadCloser>> Start(const base::Context& ctx) override {
    std::string failure;
    {
      std::lock_guard lock(mu_);
      if (!failures_.empty()) {
        failure = failures_.front();
        failures_.pop_front();
      }
    }
    if (!failure.empty()) {
      started.TrySend({nullptr, ctx, clock_.Now()});
      return base::Status::Error(failure);
    }
    auto [r, w] = base::MakePipe();
    started.TrySend({w, ctx, clock_.Now()});
    return std::move(r);
  }

  base::Chan<Started> started{64};
  base::Chan<bool> keyframes{64};  // one per Keyframe call
  std::atomic<bool> keyframe_ok{true};

 private:
  base::Clock& clock_;
  std::mutex mu_;
  std::deque<std::string> failures_;
};

// Collects log texts.
class Log {
 public:
  void operator()(const std::string& s) {
    std::lock_guard lock(mu_);
    lines_.push_back(s);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace kr::media::testing
