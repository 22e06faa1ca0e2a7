/*
 * Turns the bodies of the page's requests into checked values. Each reader gives ReadBody a
 * function that picks its members; ReadBody parses the text, runs that function and returns the
 * status the JsonReader gathered. Limits and normal forms are checked afterwards, on the plain
 * values.
 */
#include "cmd/host/settings_bodies.h"

#include <functional>

#include "cmd/host/admin_text.h"
#include "internal/base/json.h"
#include "internal/identity/identity.h"
#include "internal/pairing/pairing.h"

namespace kr::cmd {
namespace {

constexpr int kMaxIdleMinutes = 1440;
constexpr size_t kMinPassword = 12;

base::Status Error(std::string text) { return base::Status::Error(std::move(text)); }

// Reads the body's object with `read`; the JSON reader's error when it fails.
base::Status ReadBody(std::string_view body, const std::function<void(base::JsonReader&)>& read) {
  auto v = base::ParseJSON(body);
  if (!v.ok()) return v.status();
  base::JsonReader r(*v);
  read(r);
  return r.status();
}

// A required member: its absence is an error, so that "{}" never switches anything off.
void Require(base::JsonReader& r, std::string_view name) {
  if (!r.Member(name)) r.Fail(Error("« " + std::string(name) + " » manquant"));
}

}  // namespace

base::Result<std::string> ReadNameBody(std::string_view body) {
  std::string name;
  if (base::Status s = ReadBody(body, [&](base::JsonReader& r) { r.Str("name", name); }); !s.ok())
    return s;
  // Cleaned before the test for emptiness, so a name of which cleaning leaves nothing is refused
  // too.
  name = pairing::CleanName(name);
  if (name.empty()) return Error("nom vide");
  return name;
}

base::Result<int> ReadIdleBody(std::string_view body) {
  // Outside the valid range on purpose: when "minutes" is missing the value stays -1 and is
  // refused. 0 and 1440 pass, 1441 does not.
  int minutes = -1;
  base::Status s = ReadBody(body, [&](base::JsonReader& r) { r.Int("minutes", minutes); });
  if (!s.ok() || minutes < 0 || minutes > kMaxIdleMinutes) return Error("durée invalide");
  return minutes;
}

base::Result<RightsBody> ReadRightsBody(std::string_view body) {
  std::string id;
  host::Rights rights;
  base::Status s = ReadBody(body, [&](base::JsonReader& r) {
    r.Str("id", id);
    Require(r, "rights");
    // The pointer is null when the member is missing; Require has already recorded that error.
    if (const base::Json* m = r.Member("rights")) r.Fail(host::DecodeRights(*m, rights));
  });
  if (!s.ok()) return s;
  auto normal = identity::NormalizeID(id);
  if (!normal.ok()) return normal.status();
  return RightsBody{*normal, rights};
}

base::Result<std::string> ReadIdBody(std::string_view body) {
  std::string id;
  if (base::Status s = ReadBody(body, [&](base::JsonReader& r) { r.Str("id", id); }); !s.ok())
    return s;
  return identity::NormalizeID(id);
}

base::Result<std::string> ReadPasswordBody(std::string_view body) {
  std::string password;
  base::Status s = ReadBody(body, [&](base::JsonReader& r) {
    Require(r, "password");
    r.Str("password", password);
  });
  if (!s.ok()) return s;
  // An empty password passes, as the request to switch pairing by password off. Length counts code
  // points, not bytes: eleven "é" take 22 bytes in UTF-8 and are still too short.
  if (!password.empty() && CodePoints(password) < kMinPassword) {
    return Error("12 caractères au minimum");
  }
  return password;
}

base::Result<bool> ReadPairAnswerBody(std::string_view body) {
  bool ok = false;
  base::Status s = ReadBody(body, [&](base::JsonReader& r) {
    // Keeps a missing "ok" from being taken for a refusal; only an explicit false is one.
    Require(r, "ok");
    r.Bool("ok", ok);
  });
  if (!s.ok()) return s;
  return ok;
}

}  // namespace kr::cmd
