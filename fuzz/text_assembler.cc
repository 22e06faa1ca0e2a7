// Data-channel text messages handed over in pieces: the input is cut into pieces of sizes that
// the fuzzer chooses (taken from the end of the input, so a seed's text stays readable).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "internal/peerlink/text_assembler.h"

using namespace kr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  peerlink::TextAssembler assembler;
  while (in.remaining_bytes() > 0) {
    // Pieces of up to the partial delivery point and a little beyond, as the stack hands over.
    const size_t n = in.ConsumeIntegralInRange<size_t>(1, peerlink::kPartialDeliveryPoint + 16);
    (void)assembler.Add(in.ConsumeBytesAsString(n));
  }
  return 0;
}
