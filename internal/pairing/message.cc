// The JSON form of pairing messages.
#include "internal/base/encoding.h"
#include "internal/pairing/pairing.h"

namespace kr::pairing {

// Writes kind and session even when empty; other fields are left out at their empty or false
// value, so a missing ok means false. The raw bytes of msg and confirm travel as Base64 because
// JSON strings hold text.
base::OrderedJson Message::ToJSON() const {
  base::OrderedJson j;
  j["kind"] = kind;
  j["session"] = session;
  if (!method.empty()) j["method"] = method;
  if (!name.empty()) j["name"] = name;
  if (!msg.empty()) j["msg"] = base::Base64Encode(msg);
  if (!confirm.empty()) j["confirm"] = base::Base64Encode(confirm);
  if (ok) j["ok"] = true;
  if (!reason.empty()) j["reason"] = reason;
  return j;
}

base::Result<Message> Message::FromJSON(const base::Json& v) {
  Message m;
  base::JsonReader r(v);
  r.Str("kind", m.kind)
      .Str("session", m.session)
      .Str("method", m.method)
      .Str("name", m.name)
      .Bytes("msg", m.msg)
      .Bytes("confirm", m.confirm)
      .Bool("ok", m.ok)
      .Str("reason", m.reason);
  // One check covers the whole chain; on failure the partly filled message is dropped.
  if (!r.status().ok()) return r.status();
  return m;
}

}  // namespace kr::pairing
