// "host.json", the host's store (name, paired masters and their rights, idle time-out, pairing
// secret), opened as at start and read through.
#include <cstdint>
#include <string>

#include "fuzz/scratch.h"
#include "internal/host/store.h"

using namespace kr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto store = host::Store::Open(fuzz::ScratchFile("host.json", data, size));
  if (!store.ok()) return 0;
  host::Store& s = **store;
  (void)s.Name();
  (void)s.IdleTimeout();
  (void)s.PairingSecret();
  for (const host::Master& m : s.Masters()) {
    (void)s.FindMaster(m.id);
    (void)host::EncodeRights(m.EffectiveRights());
  }
  return 0;
}
