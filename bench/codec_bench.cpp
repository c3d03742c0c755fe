// Decoding large channel values: a map's cost must grow with its size, not
// with its square.

#include <benchmark/benchmark.h>

#include "toolkit/standard_method_codec.h"

namespace {

QByteArray encodedMap(int64_t entries) {
  std::vector<norvo::EncodableMap::Entry> list;
  list.reserve(static_cast<size_t>(entries));
  for (int64_t i = 0; i < entries; ++i)
    list.emplace_back(norvo::EncodableValue("key-" + std::to_string(i)), norvo::EncodableValue(i));
  return norvo::StandardMethodCodec::encodeValue(norvo::EncodableValue(norvo::EncodableMap::fromDistinctEntries(list)));
}

void BM_DecodeMap(benchmark::State& state) {
  const QByteArray bytes = encodedMap(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(norvo::StandardMethodCodec::decodeValue(bytes));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_DecodeMap)->RangeMultiplier(4)->Range(1 << 10, 160'000)->Complexity();

}  // namespace

BENCHMARK_MAIN();
