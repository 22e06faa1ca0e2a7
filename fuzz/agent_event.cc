// An event that the desktop agent sends up in an event frame.
#include <cstdint>
#include <string_view>

#include "internal/agentproto/agentproto.h"

using namespace kr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto e = agentproto::DecodeEvent(std::string_view(reinterpret_cast<const char*>(data), size));
  if (e.ok()) (void)agentproto::EncodeEvent(*e);
  return 0;
}
