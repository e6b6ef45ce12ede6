// Announcements through a real avahi-daemon. The test starts its own daemon, with its own D-Bus
// system bus and /run, in a network namespace of its own, and runs itself again inside it;
// `avahi-browse` there shows what a client on the network would see.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "async/spawn.h"
#include "printer/host.h"
#include "printer/sharing.h"
#include "tests/support/eventually.h"
#include "tests/support/mount_namespace.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_engine.h"
#include "tests/support/skip.h"

namespace zembrit::printer {
namespace {

using namespace std::chrono_literals;

// Collects everything the command writes to stdout until it exits. When popen fails, the result is
// empty, and stderr is captured only if the command redirects it.
std::string run_command(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// Polls `avahi-browse -rpt type` until `want(output)` or the shared patience has passed.
bool browse_until(const std::string& type, const std::function<bool(const std::string&)>& want,
                  std::string* last = nullptr) {
  // Runs avahi-browse every 500 ms within the shared patience. `last` keeps the output of the
  // final attempt, so a failed assertion can print what was seen.
  return zembrit::testing::eventually(
      [&] {
        std::string out = run_command("avahi-browse -rpt " + type + " 2>/dev/null");
        if (last) *last = out;
        return want(out);
      },
      zembrit::testing::kPatience, [] { std::this_thread::sleep_for(500ms); });
}

TEST(AvahiAnnouncement, RegisterShowsTheServiceAndUnregisterWithdrawsIt) {
  // Without the variable this is the outer run. It builds a network namespace and reruns this
  // binary inside it, limited to this suite, and passes only when that inner run exits 0.
  if (!std::getenv("ZEMBRIT_MDNS_NAMESPACE")) {
    if (geteuid() != 0 || system("command -v avahi-daemon >/dev/null && command -v ip >/dev/null") != 0)
      ZEMBRIT_SKIP_WITHOUT_PEER() << "needs root, ip and avahi-daemon";
    // `ip netns exec` and `unshare -m --propagation private` change the propagation of "/".
    if (const auto why = zembrit::testing::private_mount_namespace_missing(); !why.empty()) GTEST_SKIP() << why;
    zembrit::testing::TempDir dir("zembrit-mdns");
    const std::string ns = "zembrit-mdns-" + std::to_string(getpid());
    const std::string conf = (dir.path() / "avahi.conf").string();
    std::ofstream(conf) << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nenable-dbus=yes\nallow-interfaces=lo\n"
                           "[publish]\npublish-workstation=no\n";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The tmpfs on /run gives the private dbus-daemon and avahi-daemon their own socket
    // directories, and lo must be up because the config allows avahi on lo alone. The inner shell
    // kills both daemons before it exits with the test's code.
    const std::string script =
        "mount -t tmpfs tmpfs /run && mkdir -p /run/dbus /run/avahi-daemon && ip link set lo up && "
        "dbus-daemon --system --fork --print-pid > " + dir.path().string() + "/dbus.pid && "
        "{ avahi-daemon -f " + conf + " --no-rlimits & apid=$!; sleep 1.5; "
        "ZEMBRIT_MDNS_NAMESPACE=1 " + self + " --gtest_filter=AvahiAnnouncement.*; rc=$?; "
        "kill $apid; kill $(cat " + dir.path().string() + "/dbus.pid); exit $rc; }";
    ASSERT_EQ(system(("ip netns add " + ns).c_str()), 0);
    const int rc = system(("ip netns exec " + ns + " unshare -m --propagation private sh -c '" + script +
                           "' > " + dir.path().string() + "/inner.log 2>&1").c_str());
    // The namespace is deleted whether or not the inner run passed; the inner log is shown only on
    // failure.
    system(("ip netns del " + ns).c_str());
    std::ifstream log(dir.path() / "inner.log");
    std::string text((std::istreambuf_iterator<char>(log)), {});
    EXPECT_EQ(rc, 0) << text;
    return;
  }

  zembrit::testing::TempDir dir;
  zembrit::testing::TestEngine engine(dir.path());
  auto manager = make_manager(SharingDeps{.db = engine.db,
                                          .services = engine.shared_printers,
                                          .registrations = engine.registrations,
                                          .quit = engine.quit,
                                          .monitors = engine.sharing_monitors});
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  // The monitors that add_printer starts run on `io`, so this thread keeps them going while the
  // test thread blocks.
  std::thread runner([&] { io.run(); });  // the monitor runs until quit
  // Stop is declared after `runner`, so it is destroyed first. It stops `io` and joins the thread
  // on every exit, including an early return from a failed ASSERT.
  struct Stop {
    boost::asio::io_context& io;
    std::thread& t;
    ~Stop() {
      io.stop();
      t.join();
    }
  } stop{io, runner};
  // Spawns a task on `io` and blocks on its future from the test thread.
  auto run = [&](auto task) {
    auto f = async::spawn(io, std::move(task), boost::asio::use_future);
    return f.get();
  };
  Printer p;
  p.name = "Office";
  p.model = "Laser 9";
  p.uuid = "urn:uuid:4b1c0d2e-8a3f-4e5b-9c6d-7e8f9a0b1c2d";
  run(manager->add_printer(make_service(config_for(p))));
  ASSERT_TRUE(run(manager->register_printer("Office")));
  // A second register of the same printer must also succeed. The count of resolved lines below
  // checks that it adds no announcement.
  ASSERT_TRUE(run(manager->register_printer("Office")));  // once only

  const std::string host = host_name();
  // The instance is "Office@<host>", and avahi-browse's parsable output writes the '@' in this
  // escaped form.
  const std::string instance = "Office\\064" + host;
  std::string seen;
  ASSERT_TRUE(browse_until("_ipp._tcp", [&](const std::string& out) {
    // Resolved entries in -p output start with "=", followed by the interface, the protocol and
    // the instance, all separated by ';'.
    return out.find("=;lo;IPv4;" + instance + ";") != std::string::npos;
  }, &seen)) << seen;
  // The host name and port come from the registered description, whose host is
  // "<host>-8631.local." and whose address here is loopback.
  EXPECT_NE(seen.find(";" + host + "-8631.local;127.0.0.1;8631;"), std::string::npos) << seen;
  for (const char* pair : {"\"rp=printers/Office\"", "\"note=Office@", "\"UUID=urn:uuid:4b1c0d2e-8a3f-4e5b-9c6d-7e8f9a0b1c2d\"",
                           "\"product=DEZ Uvedire R\"", "\"pdl=application/pdf,image/urf\"", "\"air=none\""})
    EXPECT_NE(seen.find(pair), std::string::npos) << pair << "\n" << seen;
  std::string resolved = seen.substr(seen.find("=;lo;IPv4;" + instance));
  resolved = resolved.substr(0, resolved.find('\n'));
  // Each TXT pair is printed in double quotes, so 30 quotes means all 15 pairs of txt_record are
  // present.
  EXPECT_EQ(std::count(resolved.begin(), resolved.end(), '"'), 30) << resolved;  // 15 TXT pairs
  std::size_t announced = 0;
  // Counts resolved lines for the instance that start after a newline; the next line adds one when
  // the output's first line is such a line.
  for (std::size_t at = 0; (at = seen.find("\n=;lo;IPv4;" + instance + ";", at)) != std::string::npos; ++at) ++announced;
  if (seen.starts_with("=;lo;IPv4;" + instance + ";")) ++announced;
  EXPECT_EQ(announced, 1u) << "one announcement only\n" << seen;
  ASSERT_TRUE(browse_until("_universal._sub._ipp._tcp", [&](const std::string& out) {
    return out.find(instance) != std::string::npos;
  }, &seen)) << seen;

  // The instance's poll thread is named for what it is.
  bool named = false;
  // Scans the name of every thread of this process for "mDNS_daemon".
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    named = named || name == "mDNS_daemon";
  }
  EXPECT_TRUE(named);

  ASSERT_TRUE(run(manager->unregister_printer("Office")));
  // After the withdrawal, browsing must stop showing the instance within the patience.
  EXPECT_TRUE(browse_until("_ipp._tcp", [&](const std::string& out) {
    return out.find(instance) == std::string::npos;
  }, &seen)) << seen;
}

}  // namespace
}  // namespace zembrit::printer
