#pragma once
// The addresses a document named by another machine (or a web page) may not be fetched from:
// this machine's own (loopback, and every address of its network interfaces), the unspecified
// address and link-local addresses, IPv4-mapped IPv6 forms included. A peer on the network would
// otherwise reach, through this program, services that listen on this machine, this program's
// own API among them.

#include <sys/socket.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace zembrit::http {

// 127.0.0.0/8, 0.0.0.0/8, 169.254.0.0/16, ::1, ::, fe80::/10, any address that an interface of
// this machine has now (its interfaces are listed at each call), and ::ffff:<any of the IPv4 ones>.
bool is_own_or_link_local(const sockaddr* address);

// The numeric text of an IPv4 or IPv6 socket address ("?" for another family).
std::string address_text(const sockaddr* address);

// Resolves `host` (a name, an IPv4 literal or an IPv6 literal with or without brackets) now and
// fails with "the host H resolves to A, ..." when one of its addresses is refused. A name that does
// not resolve passes: the download itself fails then, and checks every address it connects to.
Result<> check_remote_host(std::string_view host);

}  // namespace zembrit::http
