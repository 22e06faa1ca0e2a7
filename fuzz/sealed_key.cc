// The sealed seed itself (nonce, then ciphertext), as unsealing takes it from the key file.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/scratch.h"
#include "internal/identity/seal.h"

using namespace kr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string machine_id = [] {
    static constexpr char kId[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0\n";
    return fuzz::ScratchFile("machine-id", reinterpret_cast<const uint8_t*>(kId), sizeof kId - 1);
  }();
  (void)identity::Unseal(std::string_view(reinterpret_cast<const char*>(data), size), machine_id);
  return 0;
}
