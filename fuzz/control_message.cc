// A message of the control channel from a master (input, clipboard, monitors, ...).
#include <cstdint>
#include <string_view>

#include "internal/control/message.h"

using namespace kr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = control::DecodeMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (m.ok()) (void)control::EncodeMessage(*m);
  return 0;
}
