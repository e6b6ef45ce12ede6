#pragma once
// Whether a test may make a mount namespace of its own with "/" private in it: what `ip netns
// exec`, `unshare -m --propagation private` and a started program's replaced /etc/hosts need.
// A chroot whose "/" is no mount point, or a container without the right to mount, cannot.
//
//   if (auto why = testing::private_mount_namespace_missing(); !why.empty()) GTEST_SKIP() << why;

#include <string>

namespace zembrit::testing {

// Empty when this machine can; otherwise why it cannot.
std::string private_mount_namespace_missing();

}  // namespace zembrit::testing
