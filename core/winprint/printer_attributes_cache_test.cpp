// The 900-second cache of printer attribute sets, with a hand-moved clock.

#include "winprint/printer_attributes_cache.h"

#include <gtest/gtest.h>

#include "platform/testing/fake_gdi.h"
#include "platform/testing/fake_spooler.h"
#include "tests/support/log_capture.h"
#include "winprint/printer_attributes.h"

namespace zembrit::winprint {
namespace {

using platform::FakeQueue;
using platform::FakeGdi;
using platform::FakeSpooler;

// Every test service has the same uuid, so their sets differ only through name and host.
AirPrinterService service(std::string name, std::string host) {
  AirPrinterService s;
  s.name = std::move(name);
  s.uuid = "urn:uuid:00000000-0000-4000-8000-000000000000";
  s.host_name = std::move(host);
  return s;
}

// printer-up-time follows the clock handed to AttributeSources, so equal values mean the same
// build and a difference of 900 means a rebuild 900 s later.
std::int32_t up_time(const ipp::Message& set) {
  return *set.group(ipp::group_tag::printer)->find("printer-up-time")->value().as_int();
}
std::string uri(const ipp::Message& set) {
  return *set.group(ipp::group_tag::printer)->find("printer-uri-supported")->value().as_string();
}

class CacheTest : public ::testing::Test {
 protected:
  // The fill counts its calls and reads the same manual clock as the cache, so one advance moves
  // both the expiry and printer-up-time.
  CacheTest()
      : clock(std::make_shared<ManualClock>()),
        cache(clock, [this](const AirPrinterService& printer) {
          ++fills;
          return get_printer_attributes(printer, AttributeSources{spooler, gdi, *clock});
        }) {
    // Only Office exists at first; any other name fails to open.
    spooler.add_queue(FakeQueue::named(u"Office"));
  }

  FakeSpooler spooler;
  FakeGdi gdi{spooler};
  // Declared before cache, so the shared pointer is already set when the cache copies it during
  // member initialisation.
  std::shared_ptr<ManualClock> clock;
  int fills = 0;
  PrinterAttributesCache cache;
};

TEST_F(CacheTest, ASetIsReusedFor900Seconds) {
  testing::LogCapture logs;
  auto first = cache.get(service("Office", "desk"));
  ASSERT_TRUE(first) << first.error().message;
  const size_t calls = spooler.calls().size();

  clock->advance(std::chrono::seconds(10));
  auto second = cache.get(service("Office", "desk"));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(spooler.calls().size(), calls) << "no Windows call for a cached set";
  EXPECT_EQ(logs.count("Using cached printer attributes for Officedesk"), 1u);

  // 10 + 889 = 899 s after the fill, still before the expiry.
  clock->advance(std::chrono::seconds(889));  // 899 s after the fill
  ASSERT_TRUE(cache.get(service("Office", "desk")));
  EXPECT_EQ(fills, 1);

  clock->advance(std::chrono::seconds(1));  // 900 s: expired
  auto third = cache.get(service("Office", "desk"));
  ASSERT_TRUE(third);
  EXPECT_EQ(fills, 2);
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Cached printer attributes for Officedesk expired, refreshing"));
  EXPECT_EQ(up_time(*third), up_time(*first) + 900);
  EXPECT_EQ(cache.size(), 1u);

  clock->advance(std::chrono::seconds(10));
  auto fourth = cache.get(service("Office", "desk"));
  ASSERT_TRUE(fourth);
  // Served from the refreshed entry, ten seconds into its own 900.
  EXPECT_EQ(up_time(*fourth), up_time(*third));
  EXPECT_EQ(fills, 2);
}

// Joined, "ab"+"c" and "a"+"bc" both read "abc", as the log text does, yet the tuple key gives
// each its own fill and entry.
TEST_F(CacheTest, NameAndHostAreKeptApart) {
  spooler.add_queue(FakeQueue::named(u"ab"));
  spooler.add_queue(FakeQueue::named(u"a"));
  auto ab_c = cache.get(service("ab", "c"));
  auto a_bc = cache.get(service("a", "bc"));
  ASSERT_TRUE(ab_c);
  ASSERT_TRUE(a_bc);
  EXPECT_EQ(fills, 2);
  EXPECT_EQ(uri(*ab_c), "ipp://c.local:8631/printers/ab");
  EXPECT_EQ(uri(*a_bc), "ipp://bc.local:8631/printers/a");

  auto other_host = cache.get(service("ab", "laptop"));
  ASSERT_TRUE(other_host);
  EXPECT_EQ(uri(*other_host), "ipp://laptop.local:8631/printers/ab");
  // A different host alone makes a new key, and the repeated ("ab", "c") lookup afterwards is a
  // hit, so fills stays at 3.
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(uri(*cache.get(service("ab", "c"))), "ipp://c.local:8631/printers/ab");
  EXPECT_EQ(fills, 3);
}

TEST_F(CacheTest, AFailedFillStoresNothing) {
  testing::LogCapture logs;
  auto missing = cache.get(service("Nope", "desk"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Failed to open printer: Nope");
  EXPECT_EQ(cache.size(), 0u);
  // A second failing lookup fills again, since the first stored nothing.
  EXPECT_FALSE(cache.get(service("Nope", "desk")));
  EXPECT_EQ(fills, 2);

  // An expired entry whose refresh fails is never served; it stays for the next refresh.
  ASSERT_TRUE(cache.get(service("Office", "desk")));
  spooler.remove_queue(u"Office");
  EXPECT_TRUE(cache.get(service("Office", "desk"))) << "still cached";
  // Exactly the TTL: now equals the expiry, which is not before it, so the removed queue is asked
  // again and the refresh fails.
  clock->advance(kPrinterAttributesTtl);
  EXPECT_FALSE(cache.get(service("Office", "desk")));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_FALSE(cache.get(service("Office", "desk")));
  EXPECT_EQ(logs.count("Cached printer attributes for Officedesk expired, refreshing"), 2u);
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to open printer: Office"));
}

}  // namespace
}  // namespace zembrit::winprint
