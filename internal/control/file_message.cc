/*
 * Turns one file-transfer record into JSON text and back. Members at their defaults are dropped on
 * output and keep those defaults when absent on input, so a record survives the round trip
 * unchanged.
 */
#include "internal/control/file_message.h"

#include "internal/base/json.h"

namespace kr::control {

std::string EncodeFileMsg(const FileMsg& m) {
  base::OrderedJson j;
  j["t"] = m.t;
  j["id"] = m.id;
  if (!m.name.empty()) j["name"] = m.name;
  if (m.size != 0) j["size"] = m.size;
  if (m.offset != 0) j["offset"] = m.offset;
  if (!m.reason.empty()) j["reason"] = m.reason;
  return base::EncodeJSON(j);
}

base::Result<FileMsg> DecodeFileMsg(std::string_view text) {
  auto v = base::ParseJSON(text);
  if (!v.ok()) return v.status();
  // Text such as null or [1] is valid JSON and gets past the parser, so it is turned away here,
  // before members are looked up.
  if (!v->is_object()) return base::Status::Error("control: file message is not an object");
  FileMsg m;
  base::JsonReader r(*v);
  r.Str("t", m.t).Str("id", m.id).Str("name", m.name).Int("size", m.size);
  r.Int("offset", m.offset).Str("reason", m.reason);
  if (!r.status().ok()) return r.status();
  return m;
}

}  // namespace kr::control
