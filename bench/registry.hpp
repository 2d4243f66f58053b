// What the benchmark binary knows about its benchmarks beyond their names: which ones measure the
// packet path (they must not allocate in their timed loop) and which library call each one is
// compared with in the summary. Benchmark files register both next to their BENCHMARK lines.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bench {

// MarkPacketPath records that the benchmark function `function` measures the packet path: the
// run fails when it allocates in its timed loop or reports no "allocs/op" counter. Returns true,
// for use in a static initialiser.
bool MarkPacketPath(std::string_view function);
bool IsPacketPath(std::string_view function);

// MarkPair records that `function` wraps the library call measured by `raw`; the summary prints
// the ratio of their times. Returns true, for use in a static initialiser.
bool MarkPair(std::string_view function, std::string_view raw);
// Pairs returns the recorded pairs, (function, raw), in the order they were recorded.
const std::vector<std::pair<std::string, std::string>>& Pairs();

}  // namespace bench

// ZARN_PACKET_BENCHMARK(fn) registers fn like BENCHMARK(fn) and marks it as packet path; options
// chain as usual: ZARN_PACKET_BENCHMARK(BM_DataSeal)->Threads(4);
#define ZARN_PACKET_BENCHMARK(fn)                                                      \
  [[maybe_unused]] static const bool fn##_onPacketPath = ::bench::MarkPacketPath(#fn); \
  BENCHMARK(fn)

// ZARN_BENCHMARK_PAIR(fn, raw) records that fn is compared with raw in the summary.
#define ZARN_BENCHMARK_PAIR(fn, raw) \
  [[maybe_unused]] static const bool fn##_pairedWith_##raw = ::bench::MarkPair(#fn, #raw)
