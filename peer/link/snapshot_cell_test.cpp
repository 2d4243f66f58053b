#include "peer/link/snapshot_cell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

// pair holds two copies of one number; a torn or freed snapshot would show them apart.
struct pair {
  long a = 0;
  long b = 0;
};

TEST(snapshotCell, ExchangeReturnsTheReplacedSnapshot) {
  peer::snapshotCell<pair> cell(std::make_shared<const pair>(pair{1, 1}));
  std::shared_ptr<const pair> held = cell.load();
  std::shared_ptr<const pair> old = cell.exchange(std::make_shared<const pair>(pair{2, 2}));
  EXPECT_EQ(old, held);
  EXPECT_EQ(held->a, 1);  // a held snapshot outlives its replacement
  EXPECT_EQ(cell.load()->a, 2);
}

TEST(snapshotCell, ConcurrentReadersKeepWholeSnapshotsWhileOneWriterPublishes) {
  peer::snapshotCell<pair> cell(std::make_shared<const pair>());
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      long last = 0;
      while (!done.load(std::memory_order_relaxed)) {
        std::shared_ptr<const pair> s = cell.load();
        EXPECT_EQ(s->a, s->b);
        EXPECT_GE(s->a, last);  // one writer: readers never see an older one after a newer
        last = s->a;
      }
    });
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  for (long i = 1; std::chrono::steady_clock::now() < end; ++i) {
    cell.exchange(std::make_shared<const pair>(pair{i, i}));
  }
  done.store(true);
  for (std::thread& t : readers) t.join();
}

}  // namespace
