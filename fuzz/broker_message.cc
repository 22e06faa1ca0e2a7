// A broker message as it arrives in one WebSocket text frame, and the way back out of what it
// read (a signal's payload is kept as raw text).
#include <cstdint>
#include <string_view>

#include "internal/protocol/message.h"

using namespace kr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = protocol::Message::Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (m.ok()) (void)m->Encode();
  return 0;
}
