/*
 * Checks host_name against uname's node name, and that the address list holds the IPv4 loopback
 * address with an interface name.
 */
#include "platform/host.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <algorithm>

namespace zembrit::platform {
namespace {

TEST(Host, NameIsTheKernelsNodeName) {
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  auto name = host_name();
  ASSERT_TRUE(name) << name.error().message;
  EXPECT_EQ(*name, u.nodename);
}

TEST(Host, InterfaceAddressesIncludeLoopback) {
  auto addresses = interface_addresses();
  ASSERT_TRUE(addresses) << addresses.error().message;
  EXPECT_TRUE(std::any_of(addresses->begin(), addresses->end(), [](const InterfaceAddress& a) {
    return a.address == "127.0.0.1" && !a.ipv6 && !a.interface_name.empty();
  }));
}

}  // namespace
}  // namespace zembrit::platform
