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

// Moves the calling thread (and every thread and process it starts from now on) into a network
// namespace of its own with its loopback up: the program's fixed ports and any address a test
// server must stand in for are free there, whatever other tests hold on the machine. False when
// this machine cannot.
bool enter_private_network();

}  // namespace zembrit::testing
