// A pairing message in a broker signal's payload, read as the host's pairer reads it, and the
// name it carries cleaned as the pairer cleans it.
#include <cstdint>
#include <string_view>

#include "internal/base/json.h"
#include "internal/pairing/pairing.h"

using namespace kr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = base::ParseJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v.ok()) return 0;
  auto m = pairing::Message::FromJSON(*v);
  if (!m.ok()) return 0;
  (void)pairing::IsPairing(m->kind);
  (void)pairing::CleanName(m->name);
  (void)base::EncodeJSON(m->ToJSON());
  return 0;
}
