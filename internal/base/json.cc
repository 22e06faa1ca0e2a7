/*
 * Writing dumps a value with the JSON library and passes the text through EscapeForPeers. Reading
 * checks the nesting depth, parses, and then lets a JsonReader copy members into the caller's
 * variables. The typed readers go through Typed, which finds the member and checks its type, and
 * they leave the variable alone when the member is absent, null or wrong. Errors collect in one
 * status that keeps the first failure, so calls can be chained and the status checked once at the
 * end.
 */
#include "internal/base/json.h"

#include <algorithm>

#include "internal/base/encoding.h"
#include "internal/base/strings.h"

namespace kr::base {

// Structural JSON never contains these bytes outside strings, so replacing them in the whole
// text escapes exactly the string contents.
std::string EscapeForPeers(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    const char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // Skips the two remaining bytes of the character; the loop steps over the first.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

const char* TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// The deepest nesting of arrays and objects in `text`, counting up to limit + 1 at most; brackets
// inside strings do not count. Malformed text is left to the parser.
int NestingDepth(std::string_view text, int limit) {
  // A plain loop with a counter, so deep input costs no stack. For [{"a":"]"}] the result is 2,
  // since the bracket in the string is passed over.
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      // One level past the limit settles the answer, so the rest of a long text is not scanned.
      if (deepest > limit) break;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

std::string EncodeJSON(const OrderedJson& v) {
  // Non-ASCII characters stay as UTF-8, which is why EscapeForPeers looks for raw bytes. With the
  // replace handler, invalid UTF-8 becomes U+FFFD instead of raising an exception.
  return EscapeForPeers(v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

std::string EncodeJSONIndent(const OrderedJson& v) {
  return EscapeForPeers(v.dump(2, ' ', false, OrderedJson::error_handler_t::replace));
}

Result<Json> ParseJSON(std::string_view text) {
  // This must come before the parse, so that no deeply nested value is built that a later copy
  // would have to recurse through.
  if (NestingDepth(text, kMaxJsonDepth) > kMaxJsonDepth) {
    return Status::Error("json: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string what = e.what();
    const size_t p = what.find("] ");
    return Status::Error("json: " + (p == std::string::npos ? what : what.substr(p + 2)));
  }
}

// The pointer leads into `object` and is valid only as long as that value is. Json keeps its keys
// sorted, so with "NAME" and "Name" but no exact "name", "NAME" is found first.
const Json* JsonMember(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  if (it != object.end()) return &*it;
  for (auto& [k, v] : object.items()) {
    if (EqualFold(k, name)) return &v;
  }
  return nullptr;
}

// After a failure here the readers find no members, because JsonMember gives null for anything but
// an object, and this error stays the first.
JsonReader::JsonReader(const Json& v) : v_(v) {
  if (!v.is_object() && !v.is_null()) {
    status_ = Status::Error(std::string("json: cannot unmarshal ") + TypeName(v) + " into object");
  }
}

const Json* JsonReader::Member(std::string_view name) const {
  const Json* m = JsonMember(v_, name);
  // An exact match that is null still hides a variant in another case: {"name":null,"NAME":"x"}
  // reads as absent for "name".
  return m && !m->is_null() ? m : nullptr;
}

void JsonReader::Fail(Status s) {
  if (status_.ok()) status_ = std::move(s);
}

const Json* JsonReader::Typed(std::string_view name, bool ok_type(const Json&),
                              std::string_view type) {
  const Json* m = Member(name);
  if (!m) return nullptr;
  if (!ok_type(*m)) {
    Fail(Status::Error(std::string("json: cannot unmarshal ") + TypeName(*m) + " into member \"" +
                       std::string(name) + "\" of type " + std::string(type)));
    return nullptr;
  }
  return m;
}

JsonReader& JsonReader::Str(std::string_view name, std::string& out) {
  if (auto m = Typed(
          name, [](const Json& j) { return j.is_string(); }, "string")) {
    out = m->get<std::string>();
  }
  return *this;
}

JsonReader& JsonReader::Bool(std::string_view name, bool& out) {
  if (auto m = Typed(
          name, [](const Json& j) { return j.is_boolean(); }, "bool")) {
    out = m->get<bool>();
  }
  return *this;
}

JsonReader& JsonReader::Double(std::string_view name, double& out) {
  if (auto m = Typed(
          name, [](const Json& j) { return j.is_number(); }, "float64")) {
    out = m->get<double>();
  }
  return *this;
}

JsonReader& JsonReader::Bytes(std::string_view name, std::string& out) {
  std::string text;
  if (auto m = Typed(
          name, [](const Json& j) { return j.is_string(); }, "[]byte")) {
    auto bytes = Base64Decode(m->get<std::string>());
    if (!bytes) {
      Fail(Status::Error("json: illegal base64 data in member \"" + std::string(name) + "\""));
    } else {
      out = std::move(*bytes);
    }
  }
  return *this;
}

JsonReader& JsonReader::Time(std::string_view name, base::Time& out) {
  // Reading through a local optional leaves `out` untouched when the time is absent or malformed.
  std::optional<base::Time> t;
  OptTime(name, t);
  if (t) out = *t;
  return *this;
}

JsonReader& JsonReader::OptTime(std::string_view name, std::optional<base::Time>& out) {
  if (auto m = Typed(
          name, [](const Json& j) { return j.is_string(); }, "time")) {
    auto t = ParseRFC3339(m->get<std::string>());
    if (!t.ok()) {
      Fail(t.status().Wrap("json"));
    } else {
      out = *t;
    }
  }
  return *this;
}

std::optional<int64_t> JsonReader::IntMember(std::string_view name, int64_t min, uint64_t max) {
  auto m = Typed(
      name, [](const Json& j) { return j.is_number(); }, "int");
  if (!m) return std::nullopt;
  // The parser stores 5 as unsigned, -5 as signed, and 5.0 or 1e3 as floating point, which is
  // refused even when the value is whole. For an int, 4294967296 is above the maximum of
  // 2147483647 and fails; for an unsigned type the minimum is 0, so -1 fails.
  const bool fits = m->is_number_unsigned()  ? m->get<uint64_t>() <= max
                    : m->is_number_integer() ? m->get<int64_t>() >= min &&
                                                   (m->get<int64_t>() < 0 ||
                                                    static_cast<uint64_t>(m->get<int64_t>()) <= max)
                                             : false;
  if (!fits) {
    Fail(Status::Error("json: cannot unmarshal number " + m->dump() + " into member \"" +
                       std::string(name) + "\" of type int"));
    return std::nullopt;
  }
  // A uint64_t above the int64_t range wraps to a negative number here, and the cast back in Int
  // or OptInt restores it: 18446744073709551615 travels as -1.
  return m->is_number_unsigned() ? static_cast<int64_t>(m->get<uint64_t>()) : m->get<int64_t>();
}

}  // namespace kr::base
