// What the node wrapper adds to every node request: presenceTable::Seen with the request's
// address and User-Agent, for one peer polled from many threads at once (the worst case for
// its one lock) and for 254 peers of a network in turn.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hub/presence.hpp"

namespace {

const lib::Clock& clock() { return lib::SystemClock(); }

hub::presenceTable& table() {
  static hub::presenceTable t(clock());
  return t;
}

void BM_SeenOnePeer(benchmark::State& state) {
  // One node behind one address, its polls on several connections at once.
  const std::string addr = "198.51.100.2:" + std::to_string(4000 + state.thread_index());
  for (auto _ : state) {
    table().Seen(hub::peerKey{1, 5}, addr, "zarn/0.1.0");
  }
}
BENCHMARK(BM_SeenOnePeer)->Threads(1)->Threads(8)->UseRealTime();

void BM_SeenNetwork(benchmark::State& state) {
  std::vector<std::string> addrs;
  for (int i = 1; i < 255; ++i) addrs.push_back("198.51.100." + std::to_string(i) + ":4000");
  std::size_t i = 0;
  for (auto _ : state) {
    table().Seen(hub::peerKey{2, static_cast<std::uint8_t>(1 + i)}, addrs[i], "zarn/0.1.0");
    i = (i + 1) % addrs.size();
  }
}
BENCHMARK(BM_SeenNetwork)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
