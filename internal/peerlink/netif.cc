/*
 * Lists the numeric addresses of the host's usable network interfaces. LocalAddresses walks the
 * system's list once and drops entries by their flags, then by name through UsableInterface, then
 * by address family.
 */
#include "internal/peerlink/netif.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <cctype>

namespace kr::peerlink {

namespace {

// Entries must be lower case, since they are compared with a lowered name. The hyphen in "br-"
// lets "bridge0" through.
constexpr std::array<std::string_view, 14> kExcludedPrefixes = {
    "docker", "br-", "veth", "virbr",   "vnet", "vmnet",  "vboxnet",
    "lxc",    "lxd", "cni",  "flannel", "cali", "podman", "vethernet",
};

}  // namespace

bool UsableInterface(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view prefix : kExcludedPrefixes) {
    if (std::string_view(lower).starts_with(prefix)) return false;
  }
  return true;
}

std::vector<std::string> LocalAddresses(bool include_loopback) {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // A failure gives an empty list, just as a host without usable interfaces does.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An entry can come without an address, so this check must precede every read of sa_family.
    if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_UP) == 0) continue;
    if ((a->ifa_flags & IFF_LOOPBACK) != 0 && !include_loopback) continue;
    if (!UsableInterface(a->ifa_name)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      // inet_ntop writes no scope, and without one a link-local address doesn't say which
      // interface it belongs to.
      if (IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr)) continue;
      inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    out.emplace_back(text);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace kr::peerlink
