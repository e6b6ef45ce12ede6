// The addresses another machine's document may not come from, in a network namespace of the
// test's own whose interface has addresses the test gives it: each of them is this machine's.

#include "http/address_rule.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>

#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "http/client.h"
#include "tests/support/http_server.h"
#include "tests/support/run_program.h"
#include "tests/support/skip.h"

namespace zembrit::http {
namespace {

bool run(const std::vector<std::string>& argv) {
  try {
    return testing::run_program(argv).exit_code == 0;
  } catch (const std::exception&) {
    return false;
  }
}

// A socket address of an IPv4 or IPv6 literal.
struct Address {
  sockaddr_storage storage{};
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  explicit Address(const std::string& text) {
    if (text.find(':') == std::string::npos) {
      auto* in = reinterpret_cast<sockaddr_in*>(&storage);
      in->sin_family = AF_INET;
      EXPECT_EQ(::inet_pton(AF_INET, text.c_str(), &in->sin_addr), 1) << text;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr), 1) << text;
    }
  }
};

// Runs `body` on a thread of its own in a new network namespace with loopback up and a veth pair
// whose end "zown" holds 198.18.61.1/24 and 2001:db8:61::1/64 (both ends in this namespace:
// nothing leaves it). The skip reason when the system does not allow it.
std::optional<std::string> in_own_network(const std::function<void()>& body) {
  std::optional<std::string> skipped;
  std::thread thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skipped = std::string("no network namespace: ") + std::strerror(errno);
      return;
    }
    if (!run({"ip", "link", "set", "lo", "up"}) ||
        !run({"ip", "link", "add", "zown", "type", "veth", "peer", "name", "zother"}) ||
        !run({"ip", "addr", "add", "198.18.61.1/24", "dev", "zown"}) ||
        !run({"ip", "-6", "addr", "add", "2001:db8:61::1/64", "dev", "zown", "nodad"}) ||
        !run({"ip", "link", "set", "zown", "up"}) || !run({"ip", "link", "set", "zother", "up"})) {
      skipped = "cannot make a veth pair with ip(8)";
      return;
    }
    body();
  });
  thread.join();
  return skipped;
}

TEST(AddressRule, EveryAddressOfThisMachinesInterfacesIsItsOwn) {
  auto skipped = in_own_network([] {
    struct Case {
      std::string address;
      bool refused;
    };
    const Case cases[] = {
        {"198.18.61.1", true},         {"::ffff:198.18.61.1", true}, {"2001:db8:61::1", true},
        {"127.0.0.1", true},           {"127.8.9.10", true},         {"::1", true},
        {"169.254.1.1", true},         {"fe80::1", true},            {"0.0.0.0", true},
        // Others on the same network are not this machine.
        {"198.18.61.2", false},        {"::ffff:198.18.61.2", false}, {"2001:db8:61::2", false},
        {"198.18.62.1", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_own_or_link_local(Address(c.address).get()), c.refused) << c.address;

    // Resolving the host before the download says why.
    auto checked = check_remote_host("198.18.61.1");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message,
              "the host 198.18.61.1 resolves to 198.18.61.1, an address of this machine or a link-local one");
    EXPECT_FALSE(check_remote_host("[2001:db8:61::1]"));
    EXPECT_TRUE(check_remote_host("198.18.61.2"));

    // An address given to an interface now counts at the next check.
    ASSERT_TRUE(run({"ip", "addr", "add", "198.18.62.1/24", "dev", "zown"}));
    EXPECT_TRUE(is_own_or_link_local(Address("198.18.62.1").get()));
    EXPECT_FALSE(check_remote_host("198.18.62.1"));
    ASSERT_TRUE(run({"ip", "addr", "del", "198.18.62.1/24", "dev", "zown"}));
    EXPECT_FALSE(is_own_or_link_local(Address("198.18.62.1").get()));

    // A service listening on every address of this machine is reached through its own LAN
    // address only by a transfer that may reach this machine.
    testing::HttpServer server([](const testing::HttpRequestSeen&, testing::HttpReplyWriter& out) {
      out.reply(200, "OK", {}, "SECRET");
    }, "0.0.0.0");
    Request request;
    request.url = "http://198.18.61.1:" + std::to_string(server.port()) + "/secret.txt";
    request.follow_redirects = true;
    request.public_addresses_only = true;
    Limits limits;
    limits.total = std::chrono::seconds(30);
    auto refused = send_request(request, limits);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("the address 198.18.61.1 is this machine's own or link-local"),
              std::string::npos)
        << refused.error().message;
    EXPECT_EQ(server.request_count(), 0);
    request.public_addresses_only = false;
    auto fetched = send_request(request, limits);
    ASSERT_TRUE(fetched) << fetched.error().message;
    EXPECT_EQ(fetched->body, "SECRET");
  });
  if (skipped) GTEST_SKIP() << *skipped;
}

}  // namespace
}  // namespace zembrit::http
