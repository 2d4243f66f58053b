#include "peer/link/bounded_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(boundedQueue, KeepsOrderAndRefusesTryPutWhenFull) {
  peer::boundedQueue<int, 3> q;
  EXPECT_FALSE(q.TryTake().has_value());

  // Steps; the ring wraps around after the third.
  EXPECT_TRUE(q.TryPut(1));
  q.Put(2);
  EXPECT_TRUE(q.TryPut(3));
  EXPECT_FALSE(q.TryPut(4));  // full: refused, not queued
  EXPECT_EQ(q.Size(), 3u);
  EXPECT_EQ(q.Take(), 1);
  EXPECT_TRUE(q.TryPut(5));
  EXPECT_EQ(q.TryTake(), 2);
  EXPECT_EQ(q.Take(), 3);
  EXPECT_EQ(q.Take(), 5);
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_FALSE(q.TryTake().has_value());
}

TEST(boundedQueue, TakenValueIsReleasedFromTheRing) {
  // A message holding a peer record must not keep it alive in the ring after it was taken.
  peer::boundedQueue<std::shared_ptr<int>, 2> q;
  auto p = std::make_shared<int>(7);
  q.Put(p);
  EXPECT_EQ(p.use_count(), 2);
  { auto v = q.Take(); }
  EXPECT_EQ(p.use_count(), 1);
}

TEST(boundedQueue, PutWaitsForRoomAndTakeWaitsForAValue) {
  peer::boundedQueue<int, 1> q;
  q.Put(1);
  std::atomic<bool> put{false};
  std::thread producer([&] {
    q.Put(2);  // waits: the queue is full
    put.store(true);
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(put.load());
  EXPECT_EQ(q.Take(), 1);
  producer.join();
  EXPECT_TRUE(put.load());
  EXPECT_EQ(q.Take(), 2);

  std::thread late([&] {
    std::this_thread::sleep_for(20ms);
    q.Put(3);
  });
  EXPECT_EQ(q.Take(), 3);  // waited for the value
  late.join();
}

TEST(boundedQueue, ConcurrentProducersOneConsumer) {
  // Waiting and failing producers against one consumer, as a slot's queue sees them: every
  // value put arrives exactly once, and each producer's values arrive in its order.
  constexpr int producers = 4;
  constexpr int perProducer = 5000;
  peer::boundedQueue<int, 8> q;
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < perProducer; ++i) {
        const int v = p * perProducer + i;
        if (p % 2 == 0) {
          q.Put(v);
        } else if (!q.TryPut(v)) {
          refused.fetch_add(1);
        }
      }
    });
  }

  std::vector<int> last(producers, -1);
  std::vector<int> got(producers, 0);
  const int waited = producers / 2 * perProducer;
  int received = 0;
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    for (std::thread& t : threads) t.join();
    done.store(true);
  });
  for (;;) {
    std::optional<int> v = q.TryTake();
    if (!v) {
      if (done.load() && q.Size() == 0) break;
      std::this_thread::yield();
      continue;
    }
    const int p = *v / perProducer;
    EXPECT_GT(*v, last[static_cast<std::size_t>(p)]);
    last[static_cast<std::size_t>(p)] = *v;
    ++got[static_cast<std::size_t>(p)];
    ++received;
  }
  stopper.join();
  EXPECT_EQ(got[0] + got[2], waited);  // waiting puts are never lost
  EXPECT_EQ(received + refused.load(), producers * perProducer);
}

}  // namespace
