#include "internal/base/random.h"

#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <cstdio>

namespace kr::base {

Status RandomBytes(std::span<uint8_t> out) {
  // Wine refuses a call for no bytes (without a buffer): there is nothing to ask for.
  if (out.empty()) return Status::OK();
  const NTSTATUS st = ::BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (st < 0) {
    char text[32];
    std::snprintf(text, sizeof text, "random: NTSTATUS 0x%08lX", static_cast<unsigned long>(st));
    return Status::Error(text);
  }
  return Status::OK();
}

}  // namespace kr::base
