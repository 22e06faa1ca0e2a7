// Forwarder throughput: forwards a stream of video-sized RTP packets from a synchronous pipe to
// a write function that only counts (directly, then through a bound track), and prints packets per
// second, throughput and heap allocations per packet (the forwarder should make none).
//
//   media_forward_bench [packets]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "internal/base/big_endian.h"
#include "internal/base/pipe.h"
#include "internal/media/forwarder.h"
#include "internal/peerlink/track.h"

namespace {
std::atomic<long> allocations{0};
}

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  using namespace kr;
  const long packets = argc > 1 ? std::atol(argv[1]) : 200000;
  constexpr size_t kPacket = 1200;

  std::vector<uint8_t> stream;
  stream.reserve(packets * (kPacket + 2));
  for (long i = 0; i < packets; ++i) {
    base::AppendU16(stream, kPacket);
    stream.insert(stream.end(), {0x80, 96});
    base::AppendU16(stream, static_cast<uint16_t>(i));
    base::AppendU32(stream, static_cast<uint32_t>(i / 10 * 3000));
    stream.insert(stream.end(), {1, 2, 3, 4});
    stream.resize(stream.size() + kPacket - 12, 0x55);
  }

  // Once straight into a counting function, once through a bound track as sessions do.
  long written = 0;
  auto count = [&](std::span<const uint8_t>) {
    ++written;
    return base::Status::OK();
  };
  auto track = peerlink::Track::Video();
  track->Bind(count);
  const std::pair<const char*, media::Forwarder::WriteFunc> targets[] = {
      {"counting function", count},
      {"bound track", [&](std::span<const uint8_t> p) { return track->Write(p); }},
  };
  for (const auto& [name, write] : targets) {
    written = 0;
    media::Forwarder fw(90000.0, write);
    auto [r, w] = base::MakePipe();
    std::thread writer([&, w = w] {
      (void)w->Write(stream);
      w->Close();
    });
    const long before = allocations.load();
    const auto start = std::chrono::steady_clock::now();
    const base::Status st = fw.Forward(*r);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long allocs = allocations.load() - before;
    writer.join();

    std::printf("%s: %ld packets of %zu bytes in %.3f s (%s)\n", name, written, kPacket, secs,
                st.text().c_str());
    std::printf("  %.0f packets/s, %.1f MB/s\n", written / secs, written * kPacket / secs / 1e6);
    std::printf("  %ld heap allocations during the call (%.4f per packet)\n", allocs,
                static_cast<double>(allocs) / written);
  }
  return 0;
}
