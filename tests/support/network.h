// For tests that open WebRTC: they run inside a private network namespace whose only interface
// is loopback, so nothing they gather or send can leave the machine.
#pragma once

#include <gtest/gtest.h>
#include <ifaddrs.h>

#include <string>

namespace kr::testing {

// Fails when the process sees an interface other than loopback.
inline ::testing::AssertionResult OnlyLoopback() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return ::testing::AssertionFailure() << "getifaddrs failed";
  std::string others;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (std::string(a->ifa_name) != "lo") others += std::string(" ") + a->ifa_name;
  }
  ::freeifaddrs(list);
  if (others.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "interfaces" << others << ": run inside a private network namespace (ctest does)";
}

}  // namespace kr::testing
