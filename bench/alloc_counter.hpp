// Counting heap allocations in the benchmark binary: every malloc-family call and every operator
// new of the process, OpenSSL's and libsodium's included, is counted for the thread that made it.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

namespace bench {

// ThreadAllocs returns how many heap allocations the calling thread has made so far.
std::uint64_t ThreadAllocs();

// allocCounter counts the calling thread's allocations from its construction. Make it right
// before the timed loop, after any warm-up, and Report right after the loop.
class allocCounter {
 public:
  allocCounter() : start(ThreadAllocs()) {}

  // Report sets the benchmark counter "allocs/op": the allocations since construction divided by
  // the iterations (summed over the threads of a threaded benchmark).
  void Report(benchmark::State& state) const;

 private:
  std::uint64_t start;
};

}  // namespace bench
