// Random bytes from the system's cryptographic random source (getrandom on Linux,
// BCryptGenRandom on Windows), for values that must not be guessable. Each platform has its own
// implementation. Thread-safe.
#pragma once

#include <cstdint>
#include <span>

#include "internal/base/status.h"

namespace kr::base {

// Fills `out`; fails only when the system has no random source to give.
[[nodiscard]] Status RandomBytes(std::span<uint8_t> out);

}  // namespace kr::base
