// The settings page's request bodies, each read by every reader the settings server has.
#include <cstdint>
#include <string_view>

#include "cmd/host/settings_bodies.h"

using namespace kr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)cmd::ReadNameBody(body);
  (void)cmd::ReadIdleBody(body);
  (void)cmd::ReadRightsBody(body);
  (void)cmd::ReadIdBody(body);
  (void)cmd::ReadPasswordBody(body);
  (void)cmd::ReadPairAnswerBody(body);
  return 0;
}
