/*
 * Holds the host's name, idle limit, pairing secret and paired masters in memory under one mutex,
 * backed by a JSON file. Loading parses and checks the whole file before the result replaces what
 * is in memory, and getters hand out copies. Every setter goes through ChangeLocked, which edits a
 * copy, writes the file and only then adopts the copy, so a failed write leaves memory unchanged.
 */
#include "internal/host/store.h"

#include <algorithm>

#include "internal/base/encoding.h"
#include "internal/base/files.h"

namespace kr::host {
namespace {

// Some hundred bytes per master: room for tens of thousands.
constexpr size_t kMaxStoreFile = 16 * 1024 * 1024;

base::OrderedJson EncodeMaster(const Master& m) {
  base::OrderedJson j;
  j["id"] = m.id;
  j["key"] = m.key;
  j["name"] = m.name;
  j["added"] = base::FormatRFC3339(m.added);
  // An absent "last" or "rights" records that none was set; for rights that differs from a record
  // with everything off.
  if (m.last) j["last"] = base::FormatRFC3339(*m.last);
  if (m.rights) j["rights"] = EncodeRights(*m.rights);
  return j;
}

base::Status DecodeMaster(const base::Json& v, Master& m) {
  base::JsonReader r(v);
  r.Str("id", m.id).Str("key", m.key).Str("name", m.name).Time("added", m.added);
  r.OptTime("last", m.last);
  // A rights object that is present but empty still sets m.rights, with every right off.
  if (const base::Json* rights = r.Member("rights")) {
    Rights got;
    r.Fail(DecodeRights(*rights, got));
    m.rights = got;
  }
  return r.status();
}

}  // namespace

Rights DefaultRights() { return Rights{}; }

base::OrderedJson EncodeRights(const Rights& r) {
  base::OrderedJson j;
  j["control"] = r.control;
  j["clipboard"] = r.clipboard;
  j["files"] = r.files;
  j["power"] = r.power;
  j["unattended"] = r.unattended;
  return j;
}

base::Status DecodeRights(const base::Json& v, Rights& out) {
  // Members missing from a rights record are off, as they were never granted.
  out = Rights{false, false, false, false, false};
  base::JsonReader r(v);
  r.Bool("control", out.control).Bool("clipboard", out.clipboard).Bool("files", out.files);
  r.Bool("power", out.power).Bool("unattended", out.unattended);
  return r.status();
}

// A missing file gives an empty store; any other read or parse error fails the opening, so a
// damaged file is not mistaken for a host without masters.
base::Result<std::unique_ptr<Store>> Store::Open(std::string path, base::Clock& clock) {
  std::unique_ptr<Store> s(new Store(std::move(path), clock));
  if (base::Status err = s->Reload(); !err.ok()) return err;
  return s;
}

base::Result<Store::Content> Store::Parse(const std::string& text) {
  auto v = base::ParseJSON(text);
  if (!v.ok()) return v.status();
  Content c;
  base::JsonReader r(*v);
  r.Str("name", c.name).OptInt("idle_minutes", c.idle_minutes);
  r.Str("pairing_secret", c.pairing_secret);
  if (const base::Json* masters = r.Member("masters")) {
    if (!masters->is_object()) {
      r.Fail(base::Status::Error("json: cannot unmarshal " + std::string(masters->type_name()) +
                                 " into member \"masters\" of type object"));
    } else {
      for (auto& [id, mv] : masters->items()) {
        if (mv.is_null()) continue;
        Master m;
        // The loop goes on after a bad record, but the status check below then rejects the whole
        // content: one broken master fails the load.
        r.Fail(DecodeMaster(mv, m));
        c.masters[id] = std::move(m);
      }
    }
  }
  if (!r.status().ok()) return r.status();
  return c;
}

base::OrderedJson Store::Encode(const Content& c) {
  base::OrderedJson j;
  if (!c.name.empty()) j["name"] = c.name;
  // Zero minutes is written, since only an unset value is left out; on reading, unset means the
  // default.
  if (c.idle_minutes) j["idle_minutes"] = *c.idle_minutes;
  j["masters"] = base::OrderedJson::object();
  for (auto& [id, m] : c.masters) j["masters"][id] = EncodeMaster(m);
  if (!c.pairing_secret.empty()) j["pairing_secret"] = c.pairing_secret;
  return j;
}

base::Status Store::Reload() {
  auto text = base::ReadStoredFile(path_, kMaxStoreFile);
  Content fresh;
  if (text.ok()) {
    auto parsed = Parse(*text);
    if (!parsed.ok()) return parsed.status();
    fresh = std::move(*parsed);
  } else if (!text.status().IsNotExist()) {
    return text.status();
  }
  // The lock covers only the swap, so getters do not wait for the disk or the parser during a
  // reload.
  std::lock_guard lock(mu_);
  data_ = std::move(fresh);
  return base::Status::OK();
}

// The caller holds mu_. The file is written under that lock, so changes reach the disk in the
// order they are made, and getters wait meanwhile.
base::Status Store::ChangeLocked(const std::function<void(Content&)>& change) {
  Content next = data_;
  change(next);
  if (base::Status err = base::ReplaceFile(path_, base::EncodeJSONIndent(Encode(next)) + "\n");
      !err.ok()) {
    return err;
  }
  data_ = std::move(next);
  return base::Status::OK();
}

std::string Store::Name() {
  std::lock_guard lock(mu_);
  return data_.name;
}

base::Status Store::SetName(const std::string& name) {
  std::lock_guard lock(mu_);
  return ChangeLocked([&](Content& c) { c.name = name; });
}

// Returns a copy, which stays usable after a revocation but does not show it; the session
// therefore asks again once its link is up.
std::optional<Master> Store::FindMaster(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = data_.masters.find(id);
  if (it == data_.masters.end()) return std::nullopt;
  return it->second;
}

std::vector<Master> Store::Masters() {
  std::vector<Master> out;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, m] : data_.masters) out.push_back(m);
  }
  // Sorts the copies after the lock is released. The appended ID settles equal names: "PC" with ID
  // 111 comes before "PC" with ID 222.
  std::sort(out.begin(), out.end(),
            [](const Master& a, const Master& b) { return a.name + a.id < b.name + b.id; });
  return out;
}

// Pairing a known ID again replaces its whole record, so rights set earlier and the last-use time
// are cleared.
base::Status Store::Pair(const std::string& id, const std::string& key, const std::string& name) {
  std::lock_guard lock(mu_);
  const base::Time now = NowLocked();
  return ChangeLocked(
      [&](Content& c) { c.masters[id] = Master{id, key, name, now, std::nullopt, std::nullopt}; });
}

FoundResult Store::Revoke(const std::string& id) {
  std::lock_guard lock(mu_);
  // An unknown ID is reported as not found with an OK status, and the file is not rewritten.
  if (!data_.masters.contains(id)) return {false, base::Status::OK()};
  return {true, ChangeLocked([&](Content& c) { c.masters.erase(id); })};
}

FoundResult Store::SetRights(const std::string& id, const Rights& rights) {
  std::lock_guard lock(mu_);
  // Without this check, operator[] below would create a blank master for an unknown ID.
  if (!data_.masters.contains(id)) return {false, base::Status::OK()};
  return {true, ChangeLocked([&](Content& c) { c.masters[id].rights = rights; })};
}

base::Status Store::Touch(const std::string& id) {
  std::lock_guard lock(mu_);
  // A master revoked in the meantime is no error here, and must not be brought back by operator[].
  if (!data_.masters.contains(id)) return base::Status::OK();
  const base::Time now = NowLocked();
  return ChangeLocked([&](Content& c) { c.masters[id].last = now; });
}

base::Duration Store::IdleTimeout() {
  std::lock_guard lock(mu_);
  // Unset gives 60 minutes. Zero gives a zero duration, with which the session loop does not end a
  // session for inactivity.
  return std::chrono::minutes(data_.idle_minutes.value_or(60));
}

base::Status Store::SetIdleMinutes(int minutes) {
  std::lock_guard lock(mu_);
  return ChangeLocked([&](Content& c) { c.idle_minutes = minutes; });
}

std::optional<std::string> Store::PairingSecret() {
  std::lock_guard lock(mu_);
  auto bytes = base::HexDecode(data_.pairing_secret);
  // A usable secret is exactly 64 bytes, stored as 128 hex digits; anything else reads as no
  // secret.
  if (!bytes || bytes->size() != 64) return std::nullopt;
  return bytes;
}

base::Status Store::SetPairingSecret(const std::string& secret) {
  std::lock_guard lock(mu_);
  // Hex keeps arbitrary bytes representable in a JSON string.
  return ChangeLocked([&](Content& c) { c.pairing_secret = base::HexEncode(secret); });
}

}  // namespace kr::host
