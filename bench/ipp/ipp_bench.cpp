// Decoding requests of up to about 1 MB: one group of n integer attributes, and one collection
// of n members sent in descending name order. Each size's decoded message is checked before it
// is timed; so is writing the first kind back, which must give the bytes libcups writes (libcups
// is timed too, as the anchor). Time should grow about linearly: the goal is 64,000 at most 4.5
// times the time of 16,384 (3.9 would be linear), printed after the runs.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ipp/codec.h"
#include "ipp/codec_libcups_test_util.h"

namespace {

constexpr double kGoal = 4.5;

std::vector<uint8_t> header() { return {2, 0, 0, 0x0b, 0, 0, 0, 1, 0x01}; }

void add_integer(std::vector<uint8_t>& b, uint8_t tag, const std::string& name) {
  b.insert(b.end(), {tag, 0, static_cast<uint8_t>(name.size())});
  b.insert(b.end(), name.begin(), name.end());
  b.insert(b.end(), {0, 4, 0, 0, 0, 1});
}

std::string member_name(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "%07d", i);
  return name;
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
    const std::string name = member_name(i);
    b.insert(b.end(), {0x4a, 0, 0, 0, 7});
    b.insert(b.end(), name.begin(), name.end());
    b.insert(b.end(), {0x21, 0, 0, 0, 4, 0, 0, 0, 1});
  }
  b.insert(b.end(), {0x37, 0, 0, 0, 0, 0x03});
  return b;
}

bool is_one(const zembrit::ipp::Attribute& a, const std::string& name) {
  return a.name == name && a.values.size() == 1 && a.value() == zembrit::ipp::Value::integer(1);
}

// The operation group holds the n attributes "0" ... "n-1" in the order sent, each integer 1.
std::string check_attributes(const zembrit::ipp::Message& m, int n) {
  if (m.groups.size() != 1 || m.groups[0].attributes.size() != static_cast<size_t>(n)) return "wrong group or count";
  for (int i = 0; i < n; ++i)
    if (!is_one(m.groups[0].attributes[static_cast<size_t>(i)], std::to_string(i))) return "wrong attribute " + std::to_string(i);
  return {};
}

// The collection "c" holds the members "0000001" ... in name order, each integer 1.
std::string check_members(const zembrit::ipp::Message& m, int n) {
  if (m.groups.size() != 1 || m.groups[0].attributes.size() != 1) return "wrong group";
  const auto* c = m.groups[0].attributes[0].value().as_collection();
  if (!c || c->members.size() != static_cast<size_t>(n)) return "wrong collection or count";
  for (int i = 0; i < n; ++i)
    if (!is_one(c->members[static_cast<size_t>(i)], member_name(i + 1))) return "wrong member " + std::to_string(i);
  return {};
}

void decode(benchmark::State& state, std::vector<uint8_t> (*make)(int),
            std::string (*check)(const zembrit::ipp::Message&, int)) {
  const int n = static_cast<int>(state.range(0));
  auto bytes = make(n);
  {
    auto m = zembrit::ipp::decode(bytes);
    const std::string wrong = m ? check(*m, n) : m.error().message;
    if (!wrong.empty()) {
      state.SkipWithError(wrong.c_str());
      return;
    }
  }
  for (auto _ : state) {
    auto m = zembrit::ipp::decode(bytes);
    if (!m) state.SkipWithError(m.error().message.c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

using Encoder = zembrit::Result<std::vector<uint8_t>> (*)(const zembrit::ipp::Message&);

// Writing a decoded message back: the bytes written must be the ones libcups writes and decode
// to the same attributes.
void encode(benchmark::State& state, std::vector<uint8_t> (*make)(int),
            std::string (*check)(const zembrit::ipp::Message&, int), Encoder encoder) {
  const int n = static_cast<int>(state.range(0));
  auto message = zembrit::ipp::decode(make(n));
  if (!message) {
    state.SkipWithError(message.error().message.c_str());
    return;
  }
  auto bytes = encoder(*message);
  if (!bytes) {
    state.SkipWithError(bytes.error().message.c_str());
    return;
  }
  if (auto anchor = zembrit::ipp::libcups_encode(*message); !anchor || *anchor != *bytes) {
    state.SkipWithError("the bytes written are not the ones libcups writes");
    return;
  }
  {
    auto again = zembrit::ipp::decode(*bytes);
    const std::string wrong = again ? check(*again, n) : again.error().message;
    if (!wrong.empty()) {
      state.SkipWithError(wrong.c_str());
      return;
    }
  }
  for (auto _ : state) {
    auto out = encoder(*message);
    if (!out) state.SkipWithError(out.error().message.c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes->size()));
}

void BM_DecodeAttributes(benchmark::State& state) { decode(state, many_attributes, check_attributes); }
void BM_DecodeCollectionMembers(benchmark::State& state) { decode(state, many_members, check_members); }
void BM_EncodeAttributes(benchmark::State& state) {
  encode(state, many_attributes, check_attributes, zembrit::ipp::encode);
}
// The same through libcups, the anchor: its ratio is shown, not held to the goal.
void BM_EncodeAttributesLibcups(benchmark::State& state) {
  encode(state, many_attributes, check_attributes, zembrit::ipp::libcups_encode);
}

BENCHMARK(BM_DecodeAttributes)->RangeMultiplier(4)->Range(1000, 64000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeCollectionMembers)->RangeMultiplier(4)->Range(1000, 64000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeAttributes)->RangeMultiplier(4)->Range(1000, 64000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeAttributesLibcups)->Arg(16384)->Arg(64000)->Unit(benchmark::kMillisecond);

// Shows the runs as usual and keeps each one's time per iteration, by benchmark and size.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.benchmark_name();
      const auto slash = name.find('/');
      if (slash == std::string::npos) continue;
      times_[name.substr(0, slash)][name.substr(slash + 1)] = run.GetAdjustedRealTime();
    }
  }
  // False when a ratio misses the goal or a size did not run.
  bool print_ratios() const {
    bool met = true;
    for (const auto& [name, by_size] : times_) {
      const auto small = by_size.find("16384"), large = by_size.find("64000");
      if (small == by_size.end() || large == by_size.end() || small->second <= 0) {
        std::printf("%s: 16384 or 64000 did not run\n", name.c_str());
        met = false;
        continue;
      }
      const double ratio = large->second / small->second;
      if (name.ends_with("Libcups")) {
        std::printf("%s: 64000 / 16384 = %.2fx (anchor)\n", name.c_str(), ratio);
        continue;
      }
      std::printf("%s: 64000 / 16384 = %.2fx (goal <= %.1f, linear 3.9): %s\n", name.c_str(), ratio, kGoal,
                  ratio <= kGoal ? "met" : "missed");
      met = met && ratio <= kGoal;
    }
    return met;
  }

 private:
  std::map<std::string, std::map<std::string, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.print_ratios() ? 0 : 1;
}
