/*
 * Checks UsableInterface by name alone: mixed case and suffixes must still be excluded, while the
 * near miss "bridge0" passes. So does "lo", because LocalAddresses filters loopback by flag.
 */
#include "internal/peerlink/netif.h"

#include <gtest/gtest.h>

namespace kr::peerlink {
namespace {

TEST(UsableInterface, ContainerAndVirtualMachineInterfacesAreExcluded) {
  for (const char* name :
       {"docker0", "Docker0", "br-1a2b3c", "veth12ab", "virbr0", "vnet3", "vmnet8", "vboxnet0",
        "lxcbr0", "lxdbr0", "cni0", "flannel.1", "cali12ab", "podman1", "vEthernet (WSL)"}) {
    EXPECT_FALSE(UsableInterface(name)) << name;
  }
}

TEST(UsableInterface, OrdinaryInterfacesAreUsed) {
  for (const char* name : {"eth0", "Ethernet 2", "wlan0", "enp3s0", "lo", "bridge0", "tun0"}) {
    EXPECT_TRUE(UsableInterface(name)) << name;
  }
}

}  // namespace
}  // namespace kr::peerlink
