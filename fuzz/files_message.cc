// A text message of the files channel from a master (a file's announcement, its end, ...).
#include <cstdint>
#include <string_view>

#include "internal/control/file_message.h"

using namespace kr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = control::DecodeFileMsg(std::string_view(reinterpret_cast<const char*>(data), size));
  if (m.ok()) (void)control::EncodeFileMsg(*m);
  return 0;
}
