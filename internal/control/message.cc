/*
 * Converts control messages between the flat Message struct and JSON text. Encoding adds members
 * in a fixed order and skips those at their default; decoding starts from a default Message and
 * overwrites what the text contains, so a skipped member comes back as the same default. Type
 * errors gather in one reader and are examined once at the end.
 */
#include "internal/control/message.h"

namespace kr::control {
namespace {

// Writes v only if it differs from a value-initialised T, which is 0, false or an empty string. A
// scroll of dy = -1 is therefore sent and dy = 0 is not, and the receiver cannot tell a false
// member from an absent one.
template <class T>
void Put(base::OrderedJson& j, const char* key, const T& v) {
  if (v != T{}) j[key] = v;
}

// Unlike the members of the message itself, id, name, w and h are written even when empty or 0;
// only a false primary is left out.
base::OrderedJson EncodeMonitor(const Monitor& m) {
  base::OrderedJson j;
  j["id"] = m.id;
  j["name"] = m.name;
  j["w"] = m.w;
  j["h"] = m.h;
  Put(j, "primary", m.primary);
  return j;
}

}  // namespace

std::string EncodeMessage(const Message& m) {
  base::OrderedJson j;
  j["t"] = m.t;
  Put(j, "x", m.x);
  Put(j, "y", m.y);
  Put(j, "b", m.b);
  Put(j, "d", m.d);
  Put(j, "dx", m.dx);
  Put(j, "dy", m.dy);
  Put(j, "c", m.c);
  Put(j, "engine", m.engine);
  Put(j, "version", m.version);
  Put(j, "w", m.w);
  Put(j, "h", m.h);
  Put(j, "name", m.name);
  Put(j, "reason", m.reason);
  Put(j, "sas", m.sas);
  Put(j, "view_only", m.view_only);
  Put(j, "power", m.power);
  Put(j, "seconds", m.seconds);
  Put(j, "text", m.text);
  Put(j, "mode", m.mode);
  if (!m.monitors.empty()) {
    // The list is a reference to the array stored inside j, so each push below lands directly in
    // the message.
    auto& list = j["monitors"] = base::OrderedJson::array();
    for (const Monitor& mon : m.monitors) list.push_back(EncodeMonitor(mon));
  }
  Put(j, "monitor", m.monitor);
  Put(j, "kbps", m.kbps);
  Put(j, "audio", m.audio);
  Put(j, "clipboard", m.clipboard);
  Put(j, "files", m.files);
  return base::EncodeJSON(j);
}

base::Result<Message> DecodeMessage(std::string_view text) {
  auto v = base::ParseJSON(text);
  if (!v.ok()) return v.status();
  Message m;
  base::JsonReader r(*v);
  r.Str("t", m.t);
  r.Double("x", m.x).Double("y", m.y);
  r.Int("b", m.b).Bool("d", m.d).Int("dx", m.dx).Int("dy", m.dy).Str("c", m.c);
  r.Str("engine", m.engine).Str("version", m.version).Int("w", m.w).Int("h", m.h);
  r.Str("name", m.name).Str("reason", m.reason).Bool("sas", m.sas).Bool("view_only", m.view_only);
  r.Bool("power", m.power).Int("seconds", m.seconds).Str("text", m.text).Str("mode", m.mode);
  // An absent list is no error and leaves monitors empty; one that is present must be an array, so
  // {} is refused.
  if (const base::Json* list = r.Member("monitors")) {
    if (!list->is_array()) {
      r.Fail(base::Status::Error("json: cannot unmarshal into member \"monitors\" of type array"));
    } else {
      for (const base::Json& item : *list) {
        Monitor mon;
        base::JsonReader mr(item);
        mr.Str("id", mon.id).Str("name", mon.name).Int("w", mon.w).Int("h", mon.h);
        mr.Bool("primary", mon.primary);
        // Each entry has its own reader, so its status is handed to the outer one; a wrong type in
        // a single monitor then fails the whole message. The entry pushed next does no harm, since
        // m is dropped on failure.
        r.Fail(mr.status());
        m.monitors.push_back(std::move(mon));
      }
    }
  }
  r.Str("monitor", m.monitor).Int("kbps", m.kbps).Bool("audio", m.audio);
  r.Bool("clipboard", m.clipboard).Bool("files", m.files);
  if (!r.status().ok()) return r.status();
  return m;
}

}  // namespace kr::control
