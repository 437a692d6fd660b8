// Reading a 1 MiB JSON array of 100000 signed 64-bit integers: the project's
// JSON module against boost::json::parse, which builds its own DOM. And a
// snapshot of 100000 IDs as the editor page pushes it, read straight into
// its ID vector beside the general way (a Value per ID, then bound).
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <random>
#include <string>

#include "common/json/json.h"
#include "host/plugin_host.h"

namespace {

const std::string& integers() {
  static const std::string text = [] {
    std::mt19937_64 rng(42);
    std::string s = "[";
    for (int i = 0; i < 100000; ++i) {
      if (i) s += ',';
      // Mixed magnitudes, about 10 bytes each on average: 1 MiB in all.
      std::int64_t v = static_cast<std::int64_t>(rng()) >> (rng() % 40);
      s += std::to_string(v);
    }
    s += ']';
    return s;
  }();
  return text;
}

void ModuleParse(benchmark::State& state) {
  const std::string& text = integers();
  for (auto _ : state) {
    auto v = tolmar::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BoostJsonParse(benchmark::State& state) {
  const std::string& text = integers();
  for (auto _ : state) {
    auto v = boost::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

const std::string& snapshotBody() {
  static const std::string text = [] {
    std::string s = R"({"page":"tab","document":"doc","name":"Model","ids":[)";
    for (int i = 0; i < 100000; ++i) {
      if (i) s += ',';
      s += std::to_string(1'000'000 + i * 7);
    }
    s += "]}";
    return s;
  }();
  return text;
}

void SnapshotDirectRead(benchmark::State& state) {
  const std::string& text = snapshotBody();
  for (auto _ : state) {
    auto s = tolmar::snapshot::fromText(text);
    if (!s || s->IDs->size() != 100000) state.SkipWithError("snapshot not read");
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void SnapshotGeneralRead(benchmark::State& state) {
  const std::string& text = snapshotBody();
  for (auto _ : state) {
    auto v = tolmar::json::parse(text);
    auto s = tolmar::snapshot::fromJSON(*v);
    if (!s || s->IDs->size() != 100000) state.SkipWithError("snapshot not read");
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(ModuleParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BoostJsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(SnapshotDirectRead)->Unit(benchmark::kMillisecond);
BENCHMARK(SnapshotGeneralRead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
