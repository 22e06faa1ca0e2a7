// The JSON reader every message and stored file goes through: parsing, the typed reads of a
// record's members, and writing the value back out.
#include <cstdint>
#include <string_view>

#include "internal/base/json.h"

using namespace kr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = base::ParseJSON(text);
  if (!v.ok()) return 0;
  (void)base::EncodeJSON(base::OrderedJson::parse(v->dump()));
  (void)base::EscapeForPeers(text);
  if (!v->is_object() && !v->is_null()) return 0;
  // Every typed read on every member, whatever its type.
  for (const auto& [name, member] : v->items()) {
    (void)member;
    std::string s;
    bool b = false;
    double d = 0;
    int64_t i = 0;
    uint16_t u = 0;
    base::Time t;
    std::optional<base::Time> ot;
    base::JsonReader r(*v);
    r.Str(name, s).Bool(name, b).Double(name, d).Int(name, i).Int(name, u).Bytes(name, s);
    r.Time(name, t).OptTime(name, ot);
    (void)r.Member(name);
  }
  return 0;
}
