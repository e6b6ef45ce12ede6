// Decoding requests of up to about 1 MB: one group of n integer attributes, and one collection
// of n members sent in descending name order.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ipp/codec.h"

namespace {

std::vector<uint8_t> header() { return {2, 0, 0, 0x0b, 0, 0, 0, 1, 0x01}; }

void add_integer(std::vector<uint8_t>& b, uint8_t tag, const std::string& name) {
  b.insert(b.end(), {tag, 0, static_cast<uint8_t>(name.size())});
  b.insert(b.end(), name.begin(), name.end());
  b.insert(b.end(), {0, 4, 0, 0, 0, 1});
}

std::vector<uint8_t> many_attributes(int n) {
  auto b = header();
  for (int i = 0; i < n; ++i) add_integer(b, 0x21, std::to_string(i));
  b.push_back(0x03);
  return b;
}

std::vector<uint8_t> many_members(int n) {
  auto b = header();
  b.insert(b.end(), {0x34, 0, 1, 'c', 0, 0});
  for (int i = n; i > 0; --i) {
    char name[16];
    std::snprintf(name, sizeof name, "%07d", i);
    b.insert(b.end(), {0x4a, 0, 0, 0, 7});
    b.insert(b.end(), name, name + 7);
    b.insert(b.end(), {0x21, 0, 0, 0, 4, 0, 0, 0, 1});
  }
  b.insert(b.end(), {0x37, 0, 0, 0, 0, 0x03});
  return b;
}

void decode(benchmark::State& state, std::vector<uint8_t> (*make)(int)) {
  auto bytes = make(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto m = zembrit::ipp::decode(bytes);
    if (!m) state.SkipWithError(m.error().message.c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_DecodeAttributes(benchmark::State& state) { decode(state, many_attributes); }
void BM_DecodeCollectionMembers(benchmark::State& state) { decode(state, many_members); }

BENCHMARK(BM_DecodeAttributes)->RangeMultiplier(4)->Range(1000, 64000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeCollectionMembers)->RangeMultiplier(4)->Range(1000, 64000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
