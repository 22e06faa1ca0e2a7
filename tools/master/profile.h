// Profile: the master's own files in its directory: "master.key", its device key (made on first
// use, like a host's key file), and "hosts.json", the hosts it is paired with.
//
// Functions take no lock; one process at a time is expected to change a profile. "hosts.json" is
// replaced whole through a temporary file, so a reader sees the old list or the new one.
#pragma once

#include <string>
#include <vector>

#include "internal/base/status.h"
#include "internal/identity/identity.h"
#include "tools/master/pair.h"

namespace kr::master {

// "$XDG_CONFIG_HOME/kestavine-remote-master", else "~/.config/kestavine-remote-master".
std::string DefaultDir();

base::Result<identity::Identity> LoadIdentity(const std::string& dir);

// The paired hosts, ordered by ID; none when the file does not exist yet.
base::Result<std::vector<PairedHost>> LoadHosts(const std::string& dir);
// Adds the host, or replaces the record of the same ID.
base::Status SaveHost(const std::string& dir, const PairedHost& host);

}  // namespace kr::master
