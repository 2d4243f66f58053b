// The replay window's cost per received packet: counters arriving in order (the common case,
// one step of the window), and counters arriving shuffled within the window, as they do when
// several tasks seal for one peer and the network reorders.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <random>

#include "bench/alloc_counter.hpp"
#include "bench/registry.hpp"
#include "peer/wire/dup_check.hpp"

namespace {

// A peer's counters carry its start-up count in the top 16 bits.
constexpr std::uint64_t firstCounter = (std::uint64_t{3} << 48) + 2;

void BM_IsDupInOrder(benchmark::State& state) {
  peer::dupCheck dc = peer::newDupCheck(0);
  std::uint64_t c = firstCounter;
  benchmark::DoNotOptimize(dc.IsDup(c++));  // the first counter resets the window
  const bench::allocCounter allocs;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dc.IsDup(c++));
  }
  allocs.Report(state);
  if (c != firstCounter + 1 + state.iterations()) state.SkipWithError("counter sequence broken");
}

// Counters come in blocks of 64, each block shuffled: every counter is new, most land inside
// the window behind the newest one, and a block's largest counter steps the window forward.
void BM_IsDupReordered(benchmark::State& state) {
  constexpr std::size_t block = 64;
  std::array<std::uint64_t, 4096> offsets;
  std::mt19937_64 rng(1);
  for (std::size_t b = 0; b < offsets.size(); b += block) {
    std::iota(offsets.begin() + static_cast<std::ptrdiff_t>(b),
              offsets.begin() + static_cast<std::ptrdiff_t>(b + block), b);
    std::shuffle(offsets.begin() + static_cast<std::ptrdiff_t>(b),
                 offsets.begin() + static_cast<std::ptrdiff_t>(b + block), rng);
  }
  peer::dupCheck dc = peer::newDupCheck(0);
  std::uint64_t base = firstCounter;
  benchmark::DoNotOptimize(dc.IsDup(base - 1));
  std::size_t i = 0;
  std::int64_t dups = 0;
  const bench::allocCounter allocs;
  for (auto _ : state) {
    dups += dc.IsDup(base + offsets[i]);
    if (++i == offsets.size()) i = 0, base += offsets.size();
  }
  allocs.Report(state);
  if (dups != 0) state.SkipWithError("a fresh counter was taken for a duplicate");
}

// Every packet a replay: the cheapest answer, and the one an attacker's flood gets.
void BM_IsDupReplay(benchmark::State& state) {
  peer::dupCheck dc = peer::newDupCheck(0);
  for (std::uint64_t c = firstCounter; c < firstCounter + 511; ++c) (void)dc.IsDup(c);
  std::uint64_t c = firstCounter + 1;
  const bench::allocCounter allocs;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dc.IsDup(c));
    if (++c == firstCounter + 511) c = firstCounter + 1;
  }
  allocs.Report(state);
}

}  // namespace

ZARN_PACKET_BENCHMARK(BM_IsDupInOrder);
ZARN_PACKET_BENCHMARK(BM_IsDupReordered);
ZARN_PACKET_BENCHMARK(BM_IsDupReplay);
