// The key file as the host loads it at start: one PEM block, the seed plain or sealed to the
// machine. The machine ID is fixed, the one the sealed seeds of the corpus were made with.
#include <cstdint>
#include <string>

#include "fuzz/scratch.h"
#include "internal/identity/identity.h"

using namespace kr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string machine_id = [] {
    static constexpr char kId[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0\n";
    return fuzz::ScratchFile("machine-id", reinterpret_cast<const uint8_t*>(kId), sizeof kId - 1);
  }();
  const std::string path = fuzz::ScratchFile("host.key", data, size);
  if (auto id = identity::LoadOrCreate(path, machine_id); id.ok()) (void)id->DeviceID();
  return 0;
}
