/*
 * Keeps the master's key and its paired hosts as files in one directory. The host list passes
 * through a map keyed by ID, which gives each host one record and a fixed order in the file and in
 * the returned list. Nothing is cached between calls: SaveHost reads the file, changes the map and
 * writes everything back, so two savers at once could lose a record.
 */
#include "tools/master/profile.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "internal/base/files.h"
#include "internal/base/json.h"

namespace kr::master {
namespace {

std::string HostsPath(const std::string& dir) { return base::JoinPath(dir, "hosts.json"); }

base::Result<std::map<std::string, PairedHost>> ReadHosts(const std::string& dir) {
  std::map<std::string, PairedHost> hosts;
  auto text = base::ReadFile(HostsPath(dir));
  if (!text.ok()) {
    // A missing file means that nothing is paired yet and gives an empty map; other read errors
    // are passed on.
    if (text.status().IsNotExist()) return hosts;
    return text.status();
  }
  auto v = base::ParseJSON(*text);
  if (!v.ok()) return v.status().Wrap("master: " + HostsPath(dir));
  base::JsonReader r(*v);
  if (const base::Json* list = r.Member("hosts"); list && list->is_object()) {
    for (const auto& [id, rec] : list->items()) {
      // The ID is the member's name and not a field of the record, as in {"hosts": {"123456789":
      // {"key": ..., "name": ..., "paired": ...}}}.
      PairedHost h{.id = id};
      base::JsonReader hr(rec);
      hr.Str("key", h.key).Str("name", h.name).Time("paired", h.paired);
      // Hands a record's error to the outer reader, whose status is checked once after the loop.
      r.Fail(hr.status());
      hosts[id] = h;
    }
  }
  if (!r.status().ok()) return r.status().Wrap("master: " + HostsPath(dir));
  return hosts;
}

}  // namespace

std::string DefaultDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A variable that is set but empty counts as unset, here and for HOME below.
  std::string base = xdg && *xdg ? xdg : "";
  if (base.empty()) {
    const char* home = std::getenv("HOME");
    // The user database is asked only when HOME gives nothing; without an entry there, the base
    // becomes "/.config".
    const passwd* pw = home && *home ? nullptr : ::getpwuid(::getuid());
    base = base::JoinPath(home && *home ? home : (pw && pw->pw_dir ? pw->pw_dir : "/"), ".config");
  }
  return base::JoinPath(base, "kestavine-remote-master");
}

base::Result<identity::Identity> LoadIdentity(const std::string& dir) {
  return identity::LoadOrCreate(base::JoinPath(dir, "master.key"));
}

base::Result<std::vector<PairedHost>> LoadHosts(const std::string& dir) {
  auto hosts = ReadHosts(dir);
  if (!hosts.ok()) return hosts.status();
  std::vector<PairedHost> out;
  // The map sorts IDs as text, which for IDs of equal length is also their numeric order.
  for (auto& [id, h] : *hosts) out.push_back(h);
  return out;
}

base::Status SaveHost(const std::string& dir, const PairedHost& host) {
  auto hosts = ReadHosts(dir);
  // Stopping here matters: going on after a failed read would replace the stored list with one
  // holding only the new host.
  if (!hosts.ok()) return hosts.status();
  (*hosts)[host.id] = host;
  base::OrderedJson list = base::OrderedJson::object();
  for (const auto& [id, h] : *hosts) {
    base::OrderedJson rec;
    rec["key"] = h.key;
    rec["name"] = h.name;
    rec["paired"] = base::FormatRFC3339(h.paired);
    list[id] = rec;
  }
  base::OrderedJson doc;
  doc["hosts"] = list;
  return base::ReplaceFile(HostsPath(dir), base::EncodeJSONIndent(doc) + "\n");
}

}  // namespace kr::master
