// The decoder fed mutated and truncated messages under AddressSanitizer and UBSan. Each input
// must give a message or an error value; a message is encoded again, by our writer and by
// libcups, which must give the same bytes or the same refusal.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include "ipp/codec.h"
#include "ipp/codec_libcups_test_util.h"

namespace zembrit::ipp {
namespace {

std::vector<std::vector<uint8_t>> seeds() {
  std::vector<std::vector<uint8_t>> out;
  Message a = Message::request(op::print_job, 1);
  a.add_group(group_tag::operation)
      .set("attributes-charset", Value::charset("utf-8"))
      .set("attributes-natural-language", Value::natural_language("en"))
      .set("printer-uri", Value::uri("ipp://localhost/printers/x"))
      .set("job-name", Value::name_with_language("en", "job"));
  Collection size;
  size.set("x-dimension", Value::integer(21000)).set("y-dimension", Value::integer(29700));
  Collection media;
  media.set("media-size", Value::collection(size)).set("media-key", Value::keyword("iso_a4_210x297mm"));
  a.add_group(group_tag::job)
      .set("copies", Value::integer(2))
      .set("media-col", {Value::collection(media), Value::collection(media)})
      .set("printer-resolution", Value::resolution(300, 300))
      .set("page-ranges", Value::range(1, 2))
      .set("date", Value::date_time({7, 233, 1, 1, 0, 0, 0, 0, '+', 0, 0}))
      .set("flag", Value::boolean(false))
      .set("none", Value::out_of_band(value_tag::no_value));
  a.data = {'%', 'P', 'D', 'F'};
  Message b = Message::response(status::successful_ok, 5);
  b.add_group(group_tag::printer).set("printer-state", Value::enumeration(3)).set("sides-supported",
      {Value::keyword("one-sided"), Value::keyword("two-sided-long-edge")});
  Message c = Message::request(op::create_job, 9);
  Value deep = Value::keyword("k");
  for (int i = 0; i < 15; ++i) {
    Collection level;
    level.set("x", deep).set("y", Value::integer(i));
    deep = Value::collection(level);
  }
  c.add_group(group_tag::job).set("deep", deep);
  for (const auto* m : {&a, &b, &c}) {
    auto e = encode(*m);
    if (e) out.push_back(*e);
  }
  return out;
}

void check(const std::vector<uint8_t>& input) {
  auto m = decode(input);
  if (m) {
    // Either may refuse (e.g. over-long values); then both must, alike.
    auto again = encode(*m);
    auto anchor = libcups_encode(*m);
    ASSERT_EQ(again.has_value(), anchor.has_value()) << (again ? anchor.error().message : again.error().message);
    if (again) {
      ASSERT_EQ(*again, *anchor);
    } else {
      ASSERT_EQ(again.error().message, anchor.error().message);
    }
  } else {
    ASSERT_FALSE(m.error().message.empty());
  }
}

TEST(IppCodecFuzz, MutatedMessagesNeverCrash) {
  auto corpus = seeds();
  ASSERT_FALSE(corpus.empty());
  std::mt19937 rng(12345);
  // Bounded by time so that CI spends a few seconds here; ZEMBRIT_FUZZ_SECONDS makes it longer.
  double seconds = 3;
  if (const char* s = std::getenv("ZEMBRIT_FUZZ_SECONDS")) seconds = std::atof(s);
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // Every truncation of every seed first.
  for (const auto& seed : corpus) {
    for (size_t n = 0; n <= seed.size(); ++n) check(std::vector<uint8_t>(seed.begin(), seed.begin() + n));
  }
  size_t runs = 0;
  while (std::chrono::steady_clock::now() < until) {
    std::vector<uint8_t> input = corpus[rng() % corpus.size()];
    int mutations = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < mutations && !input.empty(); ++i) {
      size_t at = rng() % input.size();
      switch (rng() % 7) {
        case 6: {  // repeat a slice (nested collections, long value runs)
          size_t len = 1 + rng() % 24;
          if (at + len <= input.size()) {
            std::vector<uint8_t> slice(input.begin() + static_cast<std::ptrdiff_t>(at),
                                       input.begin() + static_cast<std::ptrdiff_t>(at + len));
            for (int r = 0, n = 1 + static_cast<int>(rng() % 20); r < n; ++r) {
              input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), slice.begin(), slice.end());
            }
          }
          break;
        }
        case 0: input[at] = static_cast<uint8_t>(rng()); break;
        case 1: input[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
        case 2: input.erase(input.begin() + static_cast<std::ptrdiff_t>(at)); break;
        case 3: input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(rng())); break;
        case 4: input.resize(at); break;
        case 5: {  // interesting bytes: tags and length extremes
          static const uint8_t special[] = {0x00, 0x01, 0x03, 0x10, 0x34, 0x37, 0x40, 0x4A, 0x7F, 0xFF};
          input[at] = special[rng() % sizeof(special)];
          break;
        }
      }
    }
    if (runs % 1000 == 0 && !input.empty() && input.size() < 100000) corpus.push_back(input);  // some variety
    check(input);
    ++runs;
  }
  EXPECT_GT(runs, 100u);
}

}  // namespace
}  // namespace zembrit::ipp
