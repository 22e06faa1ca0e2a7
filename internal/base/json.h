// JSON as the whole system writes and reads it.
//
// Writing: records are built as OrderedJson with their members in their fixed order (mappings
// in ascending key order), optional members left out when empty, zero or false. EncodeJSON writes
// compactly and EncodeJSONIndent with two spaces; both escape "<", ">" and "&" inside strings as
// \u003c, \u003e and \u0026 (and U+2028, U+2029), so the bytes are the same as every peer's.
//
// Reading: ParseJSON, then a JsonReader per object. Member names match without regard to letter
// case (an exact match wins), unknown members are ignored, a null member leaves the field as it
// was, a member of the wrong type is an error. Byte strings are standard base64 with "=" fill,
// times RFC 3339.
//
// Pure functions and single-use readers; thread-safe as values.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/status.h"
#include "internal/base/time.h"

namespace kr::base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

std::string EncodeJSON(const OrderedJson& v);
std::string EncodeJSONIndent(const OrderedJson& v);  // no final line feed
// A valid JSON text with the escapes above applied inside its strings, for text that was not
// written by EncodeJSON.
std::string EscapeForPeers(std::string_view json);

// No record of ours nests more than a few levels; deeper input comes only from a hostile peer or a
// damaged file, and copying or writing a value recurses once per level.
inline constexpr int kMaxJsonDepth = 256;

// Fails with "json: <the parser's message>", or "json: nested deeper than 256 levels".
Result<Json> ParseJSON(std::string_view text);

// The member called `name` (exact match first, then any letter case), or null when absent.
const Json* JsonMember(const Json& object, std::string_view name);

class JsonReader {
 public:
  // `v` must be an object (a null counts as an empty one); otherwise status() fails. The reader
  // keeps its own copy.
  explicit JsonReader(const Json& v);

  JsonReader& Str(std::string_view name, std::string& out);
  JsonReader& Bool(std::string_view name, bool& out);
  // Any JSON number, with or without a fraction or an exponent.
  JsonReader& Double(std::string_view name, double& out);
  JsonReader& Bytes(std::string_view name, std::string& out);  // base64 text
  JsonReader& Time(std::string_view name, base::Time& out);
  JsonReader& OptTime(std::string_view name, std::optional<base::Time>& out);
  template <std::integral T>
  JsonReader& Int(std::string_view name, T& out) {
    if (auto v = IntMember(name, std::numeric_limits<T>::min(), std::numeric_limits<T>::max())) {
      out = static_cast<T>(*v);
    }
    return *this;
  }
  template <std::integral T>
  JsonReader& OptInt(std::string_view name, std::optional<T>& out) {
    if (auto v = IntMember(name, std::numeric_limits<T>::min(), std::numeric_limits<T>::max())) {
      out = static_cast<T>(*v);
    }
    return *this;
  }
  // The member for a nested record, or nullptr when absent or null.
  const Json* Member(std::string_view name) const;

  // Records a failure found by the caller (a nested record that did not read); first one wins.
  void Fail(Status s);
  Status status() const { return status_; }

 private:
  // The member when present, not null and of the expected type; else nullptr (and an error
  // recorded when the type was wrong).
  const Json* Typed(std::string_view name, bool ok_type(const Json&), std::string_view type);
  std::optional<int64_t> IntMember(std::string_view name, int64_t min, uint64_t max);

  const Json v_;
  Status status_;
};

}  // namespace kr::base
