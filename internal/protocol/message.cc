#include "internal/protocol/message.h"

#include <optional>

#include "internal/base/strings.h"

namespace kr::protocol {
namespace {

using base::EqualFold;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view t, size_t i) {
  while (i < t.size() && IsSpace(t[i])) i++;
  return i;
}

// Index just past the string that opens at t[i].
size_t SkipString(std::string_view t, size_t i) {
  for (i++; i < t.size(); i++) {
    if (t[i] == '\\') {
      i++;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// Index just past the value that starts at t[i]. The text is already known to be valid JSON.
size_t SkipValue(std::string_view t, size_t i) {
  if (t[i] == '"') return SkipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = SkipString(t, i);
        continue;
      }
      if (c == '{' || c == '[') {
        depth++;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
      i++;
    }
    return i;
  }
  while (i < t.size() && !IsSpace(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') i++;
  return i;
}

// The exact text of the top-level member `name` of a valid JSON object: the last member with
// exactly that name, else the last whose name matches without regard to letter case. Empty when
// there is none or it is null.
std::string RawMember(std::string_view t, std::string_view name) {
  std::string_view exact, folded;
  size_t i = SkipSpace(t, 0);
  if (i >= t.size() || t[i] != '{') return "";
  i = SkipSpace(t, i + 1);
  while (i < t.size() && t[i] == '"') {
    const size_t key_end = SkipString(t, i);
    std::string_view key = t.substr(i + 1, key_end - i - 2);
    std::string decoded;
    if (key.find('\\') != std::string_view::npos) {
      auto parsed = base::ParseJSON(t.substr(i, key_end - i));
      if (parsed.ok()) decoded = parsed->get<std::string>();
      key = decoded;
    }
    const size_t value_start = SkipSpace(t, SkipSpace(t, key_end) + 1);  // past ':'
    const size_t value_end = SkipValue(t, value_start);
    const std::string_view value = t.substr(value_start, value_end - value_start);
    if (key == name) {
      exact = value;
    } else if (EqualFold(key, name)) {
      folded = value;
    }
    i = SkipSpace(t, value_end);
    if (i < t.size() && t[i] == ',') i = SkipSpace(t, i + 1);
  }
  const std::string_view found = exact.empty() ? folded : exact;
  return found == "null" ? "" : std::string(found);
}

// A valid JSON text without white space outside strings, escaped inside its strings the way
// every writer of the system escapes them.
std::string CompactForPeers(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool in_string = false;
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if (!in_string) {
      if (IsSpace(c)) continue;
      in_string = c == '"';
    } else if (c == '\\' && i + 1 < raw.size()) {
      out += c;
      c = raw[++i];  // escaped: never ends the string
    } else {
      in_string = c != '"';
    }
    out += c;
  }
  return base::EscapeForPeers(out);
}

// Reads the array member `name` element by element; absent or null leaves `out` as it is.
template <class T, class ReadOne>
void ReadArray(base::JsonReader& r, std::string_view name, std::vector<T>& out, ReadOne read_one) {
  const base::Json* m = r.Member(name);
  if (!m) return;
  if (!m->is_array()) {
    r.Fail(base::Status::Error("json: member \"" + std::string(name) + "\" is not an array"));
    return;
  }
  std::vector<T> items;
  for (const base::Json& e : *m) {
    base::Result<T> item = read_one(e);
    if (!item.ok()) {
      r.Fail(item.status());
      return;
    }
    items.push_back(std::move(*item));
  }
  out = std::move(items);
}

base::Result<std::string> ReadString(const base::Json& v) {
  if (!v.is_string()) return base::Status::Error("json: array element is not a string");
  return v.get<std::string>();
}

}  // namespace

base::OrderedJson ICEServer::ToJSON() const {
  base::OrderedJson j;
  j["urls"] = urls;
  if (!username.empty()) j["username"] = username;
  if (!credential.empty()) j["credential"] = credential;
  return j;
}

base::Result<ICEServer> ICEServer::FromJSON(const base::Json& v) {
  ICEServer s;
  base::JsonReader r(v);
  ReadArray(r, "urls", s.urls, ReadString);
  r.Str("username", s.username).Str("credential", s.credential);
  if (!r.status().ok()) return r.status();
  return s;
}

base::OrderedJson PresenceStatus::ToJSON() const {
  base::OrderedJson j;
  j["id"] = id;
  j["online"] = online;
  return j;
}

base::Result<PresenceStatus> PresenceStatus::FromJSON(const base::Json& v) {
  PresenceStatus p;
  base::JsonReader r(v);
  r.Str("id", p.id).Bool("online", p.online);
  if (!r.status().ok()) return r.status();
  return p;
}

base::Result<std::string> Message::Encode() const {
  // The members before "payload" and those after it are written separately so that the raw
  // payload can go between them unchanged.
  base::OrderedJson head;
  head["type"] = type;
  if (!ref.empty()) head["ref"] = ref;
  if (!nonce.empty()) head["nonce"] = nonce;
  if (!public_key.empty()) head["public_key"] = public_key;
  if (!signature.empty()) head["signature"] = signature;
  if (!role.empty()) head["role"] = role;
  if (!name.empty()) head["name"] = name;
  if (version != 0) head["version"] = version;
  if (!device_id.empty()) head["device_id"] = device_id;
  if (!ice_servers.empty()) {
    base::OrderedJson list = base::OrderedJson::array();
    for (const ICEServer& s : ice_servers) list.push_back(s.ToJSON());
    head["ice_servers"] = std::move(list);
  }
  if (ice_ttl != 0) head["ice_ttl"] = ice_ttl;
  if (!to.empty()) head["to"] = to;
  if (!from.empty()) head["from"] = from;
  if (!from_key.empty()) head["from_key"] = from_key;

  base::OrderedJson tail = base::OrderedJson::object();
  if (!ids.empty()) tail["ids"] = ids;
  if (!devices.empty()) {
    base::OrderedJson list = base::OrderedJson::array();
    for (const PresenceStatus& d : devices) list.push_back(d.ToJSON());
    tail["devices"] = std::move(list);
  }
  if (!code.empty()) tail["code"] = code;
  if (!message.empty()) tail["message"] = message;

  std::string out = base::EncodeJSON(head);
  out.pop_back();  // the closing brace
  if (!payload.empty()) {
    if (!base::Json::accept(payload)) {
      return base::Status::Error("protocol: payload is not valid JSON");
    }
    out += ",\"payload\":";
    out += CompactForPeers(payload);
  }
  if (!tail.empty()) {
    const std::string rest = base::EncodeJSON(tail);
    out += ',';
    out.append(rest, 1);
  } else {
    out += '}';
  }
  return out;
}

base::Result<Message> Message::Decode(std::string_view text) {
  base::Result<base::Json> parsed = base::ParseJSON(text);
  if (!parsed.ok()) return parsed.status();
  Message m;
  base::JsonReader r(*parsed);
  r.Str("type", m.type)
      .Str("ref", m.ref)
      .Str("nonce", m.nonce)
      .Str("public_key", m.public_key)
      .Str("signature", m.signature)
      .Str("role", m.role)
      .Str("name", m.name)
      .Int("version", m.version)
      .Str("device_id", m.device_id);
  ReadArray(r, "ice_servers", m.ice_servers, ICEServer::FromJSON);
  r.Int("ice_ttl", m.ice_ttl).Str("to", m.to).Str("from", m.from).Str("from_key", m.from_key);
  ReadArray(r, "ids", m.ids, ReadString);
  ReadArray(r, "devices", m.devices, PresenceStatus::FromJSON);
  r.Str("code", m.code).Str("message", m.message);
  if (!r.status().ok()) return r.status();
  m.payload = RawMember(text, "payload");
  return m;
}

}  // namespace kr::protocol
