// The one JSON reader for outside input against hostile nesting: a deep
// document must be refused at once, never recursed into. Each case reports
// the time of one read; none may come near the 50 ms that a user notices
// as a stall of the event loop. Run a release build:
//   build-release/json_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <string>

#include "support/json.h"

namespace {

// A bridge request whose payload nests `depth` objects, as a page would post it.
std::string nestedRequest(size_t depth) {
  std::string text = R"({"kind":"request","id":"h","method":"recording.getState","payload":)";
  for (size_t i = 0; i < depth; ++i) text += R"({"a":)";
  text += "null";
  text.append(depth + 1, '}');
  return text;
}

// A server message of about `bytes`, nested `depth` arrays deep in its list.
std::string nestedMessage(size_t depth, size_t bytes) {
  std::string text = R"({"type":"chunk_received","chunk_ids":)" + std::string(depth, '[');
  while (text.size() + depth + 32 < bytes) text += R"("x_1700000000000",)";
  text += R"("x_1")" + std::string(depth, ']') + "}";
  return text;
}

void BM_DeeplyNestedRequest(benchmark::State& state) {
  const std::string text = nestedRequest(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto parsed = norvo::parseJson(text);
    benchmark::DoNotOptimize(parsed);
    if (parsed) state.SkipWithError("a document past the depth limit was accepted");
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DeeplyNestedRequest)->Arg(1'000)->Arg(30'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

// The socket's largest message (just under its 1 MiB cap): nested past the
// limit it is refused; at the limit it is read in full, in linear time.
void BM_LargestSocketMessage(benchmark::State& state) {
  const size_t depth = static_cast<size_t>(state.range(0));
  const std::string text = nestedMessage(depth, (1u << 20) - 64);
  // The message's own object is one level more.
  const bool accepted = depth + 1 <= static_cast<size_t>(norvo::kMaxJsonDepth);
  for (auto _ : state) {
    auto parsed = norvo::parseJson(text);
    benchmark::DoNotOptimize(parsed);
    if (parsed.has_value() != accepted) state.SkipWithError("the depth limit was not applied");
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_LargestSocketMessage)->Arg(norvo::kMaxJsonDepth - 1)->Arg(100'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
