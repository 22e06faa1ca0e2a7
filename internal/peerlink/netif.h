// Which local addresses the peer link offers to ICE: every address of every interface that is up,
// except interfaces of containers, virtual machines and bridges (named by the prefixes below) and,
// unless asked for, loopback. IPv6 link-local addresses are never offered.
//
// Pure functions (LocalAddresses reads the system's interface list); thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kr::peerlink {

// False for interfaces whose lower-cased name begins with one of the excluded prefixes
// ("docker", "br-", "veth", "virbr", "vnet", "vmnet", "vboxnet", "lxc", "lxd", "cni",
// "flannel", "cali", "podman", "vethernet").
bool UsableInterface(std::string_view name);

// The numeric IPv4 and IPv6 addresses that ICE may gather on, in the system's order.
std::vector<std::string> LocalAddresses(bool include_loopback);

}  // namespace kr::peerlink
