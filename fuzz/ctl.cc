// A line of the control socket: a client's request or answer as the host reads it, the host's
// reply or pairing event as the administrative commands and the settings server read them.
#include <cstdint>
#include <string_view>

#include "internal/base/json.h"
#include "internal/host/ctl.h"
#include "internal/host/pairer.h"

using namespace kr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = base::ParseJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v.ok()) return 0;
  if (auto r = host::CtlRequest::FromJSON(*v); r.ok()) (void)base::EncodeJSON(r->ToJSON());
  if (auto r = host::CtlReply::FromJSON(*v); r.ok()) (void)base::EncodeJSON(r->ToJSON());
  if (auto a = host::CtlAnswer::FromJSON(*v); a.ok()) (void)base::EncodeJSON(a->ToJSON());
  if (auto e = host::PairEvent::FromJSON(*v); e.ok()) (void)base::EncodeJSON(e->ToJSON());
  return 0;
}
