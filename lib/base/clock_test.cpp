#include "lib/base/clock.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(FakeClock, AdvanceMovesBothReadingsAndTheWallClockCanStepBack) {
  lib::FakeClock c(1000);
  const auto t0 = c.Now();
  EXPECT_NE(t0, lib::Clock::time_point{});
  c.Advance(1500ms);
  EXPECT_EQ(c.Now() - t0, 1500ms);
  EXPECT_EQ(c.UnixSeconds(), 1001);
  c.SetUnixSeconds(1001 - 3600);
  EXPECT_EQ(c.UnixSeconds(), 1001 - 3600);
  EXPECT_EQ(c.Now() - t0, 1500ms);  // the monotonic reading is untouched by the step
}

// tickRecord is one tick as a fake ticker's function saw it: which ticker, and the clock's
// reading at that moment, relative to the test's start.
struct tickRecord {
  std::string name;
  lib::Clock::duration at;
  friend bool operator==(const tickRecord&, const tickRecord&) = default;
};

std::ostream& operator<<(std::ostream& os, const tickRecord& t) {
  return os << t.name << "@" << std::chrono::duration_cast<std::chrono::milliseconds>(t.at).count()
            << "ms";
}

class FakeClockTickers : public testing::Test {
 protected:
  std::unique_ptr<lib::Ticker> ticker(const std::string& name) {
    return clock.NewTicker([this, name] { ticks.push_back({name, clock.Now() - t0}); });
  }

  lib::FakeClock clock;
  const lib::Clock::time_point t0 = clock.Now();
  std::vector<tickRecord> ticks;
};

TEST_F(FakeClockTickers, FireInDeadlineOrderAtTheirDeadlines) {
  auto a = ticker("a");
  auto b = ticker("b");
  auto c = ticker("c");
  a->Reset(3s);
  b->Reset(2s);
  c->Reset(3s);  // same deadline as a, set later: fires after a

  clock.Advance(7s);
  EXPECT_EQ(ticks,
            (std::vector<tickRecord>{
                {"b", 2s}, {"a", 3s}, {"c", 3s}, {"b", 4s}, {"a", 6s}, {"b", 6s}, {"c", 6s}}));
  EXPECT_EQ(clock.Now() - t0, 7s);
}

TEST_F(FakeClockTickers, StopResetAndNextTick) {
  auto a = ticker("a");
  EXPECT_FALSE(clock.NextTick().has_value());  // made stopped
  clock.Advance(10s);
  EXPECT_TRUE(ticks.empty());

  // Steps, each from where the previous left the clock (10 s).
  a->Reset(8s);
  EXPECT_EQ(clock.NextTick(), t0 + 18s);
  clock.AdvanceTo(t0 + 18s);  // a deadline reached exactly fires
  EXPECT_EQ(ticks, (std::vector<tickRecord>{{"a", 18s}}));

  clock.Advance(5s);  // 23 s
  a->Reset(8s);       // the first tick comes one period after the Reset
  clock.Advance(7s);  // 30 s
  EXPECT_EQ(ticks.size(), 1u);
  clock.Advance(1s);  // 31 s
  EXPECT_EQ(ticks.back(), (tickRecord{"a", 31s}));

  a->Stop();
  EXPECT_FALSE(clock.NextTick().has_value());
  clock.Advance(60s);
  EXPECT_EQ(ticks.size(), 2u);

  a->Reset(8s);
  a->Reset(0s);  // no period: stopped, rather than due forever
  EXPECT_FALSE(clock.NextTick().has_value());

  clock.AdvanceTo(t0);  // the past: nothing moves
  EXPECT_EQ(clock.Now() - t0, 91s);
}

TEST_F(FakeClockTickers, TickFunctionMayUseTheClockAndOtherTickers) {
  // No clock lock is held while a tick runs: it reads the clock and restarts another ticker.
  auto b = ticker("b");
  auto a = clock.NewTicker([&] {
    ticks.push_back({"a", clock.Now() - t0});
    b->Reset(1s);
  });
  a->Reset(5s);
  clock.Advance(12s);
  // At 10 s a comes first (reset first) and pushes b's deadline from 10 s to 11 s.
  EXPECT_EQ(ticks, (std::vector<tickRecord>{{"a", 5s},
                                            {"b", 6s},
                                            {"b", 7s},
                                            {"b", 8s},
                                            {"b", 9s},
                                            {"a", 10s},
                                            {"b", 11s},
                                            {"b", 12s}}));
}

TEST_F(FakeClockTickers, DestroyedTickerNeverFires) {
  auto a = ticker("a");
  a->Reset(1s);
  a.reset();
  clock.Advance(5s);
  EXPECT_TRUE(ticks.empty());
  EXPECT_FALSE(clock.NextTick().has_value());
}

TEST(SystemClock, UnixSecondsIsRecent) {
  EXPECT_GT(lib::SystemClock().UnixSeconds(), 1'600'000'000);
  const auto a = lib::SystemClock().Now();
  EXPECT_LE(a, lib::SystemClock().Now());
}

// tickCounter counts a system ticker's ticks and lets a test wait for a number of them.
struct tickCounter {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;

  void tick() {
    {
      std::lock_guard l(mu);
      ++n;
    }
    cv.notify_all();
  }
  bool waitFor(int want, std::chrono::milliseconds limit) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return n >= want; });
  }
  int count() {
    std::lock_guard l(mu);
    return n;
  }
};

TEST(SystemClock, TickerTicksStopsAndRestarts) {
  tickCounter t;
  std::unique_ptr<lib::Ticker> ticker = lib::SystemClock().NewTicker([&] { t.tick(); });

  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(t.count(), 0);  // made stopped

  ticker->Reset(2ms);
  ASSERT_TRUE(t.waitFor(5, 2s));

  ticker->Stop();  // waits for a tick in delivery, if any
  const int stopped = t.count();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(t.count(), stopped);

  ticker->Reset(2ms);
  ASSERT_TRUE(t.waitFor(stopped + 3, 2s));

  // A long period after a short one: the next tick is a whole new period away.
  ticker->Reset(1h);
  const int reset = t.count();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(t.count(), reset);
}

TEST(SystemClock, SlowTickDropsTheTicksThatFallDueMeanwhile) {
  std::atomic<int> n{0};
  std::unique_ptr<lib::Ticker> ticker = lib::SystemClock().NewTicker([&] {
    if (n.fetch_add(1) == 0) std::this_thread::sleep_for(100ms);  // twenty periods late
  });
  ticker->Reset(5ms);
  for (int i = 0; i < 2000 && n.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_GE(n.load(), 1);
  std::this_thread::sleep_for(120ms);
  ticker.reset();  // waits for a tick in delivery
  // The first tick ends 100 ms after it began; the twenty ticks due meanwhile are not caught
  // up, so only the few of the last 20 ms follow it.
  EXPECT_LE(n.load(), 8);
}

// Tickers reset and stopped by other threads while they tick: once Stop has returned, its
// ticker's function does not run again until the next Reset, and every ticker still works after
// the churn. Each worker drives tickers of its own, so that it knows which are stopped.
TEST(SystemClock, ConcurrentResetsAndStopsLetNoTickThroughAStop) {
  constexpr int workers = 4;
  constexpr int perWorker = 2;
  constexpr int tickers = workers * perWorker;
  std::array<std::atomic<int>, tickers> ticks{};
  std::array<std::atomic<bool>, tickers> stopped{};
  std::atomic<int> lateTicks{0};
  std::vector<std::unique_ptr<lib::Ticker>> ts;
  for (int k = 0; k < tickers; ++k) {
    ts.push_back(lib::SystemClock().NewTicker([&, k] {
      if (stopped[k].load()) lateTicks.fetch_add(1);
      ticks[k].fetch_add(1);
    }));
    ts.back()->Reset(std::chrono::microseconds(200 + 50 * k));
  }

  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; !done.load(); ++i) {
        const int k = w * perWorker + i % perWorker;
        if (i % 3 == 0) {
          ts[static_cast<std::size_t>(k)]->Stop();
          stopped[k].store(true);
        } else {
          stopped[k].store(false);
          ts[static_cast<std::size_t>(k)]->Reset(std::chrono::microseconds(100 + (i % 7) * 100));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  }
  // A ticker made and destroyed while the others tick.
  threads.emplace_back([&] {
    while (!done.load()) {
      auto t = lib::SystemClock().NewTicker([] {});
      t->Reset(std::chrono::microseconds(100));
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });

  std::this_thread::sleep_for(500ms);
  done.store(true);
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(lateTicks.load(), 0);

  // The timer thread still serves every ticker (the wait is long only on a starved machine).
  std::array<int, tickers> before{};
  for (int k = 0; k < tickers; ++k) {
    stopped[k].store(false);
    before[k] = ticks[k].load();
    ts[static_cast<std::size_t>(k)]->Reset(std::chrono::microseconds(100));
  }
  auto allTicked = [&] {
    for (int k = 0; k < tickers; ++k) {
      if (ticks[k].load() == before[k]) return false;
    }
    return true;
  };
  for (int i = 0; i < 5000 && !allTicked(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(allTicked());
  ts.clear();
}

// Resets and stops from one thread while another advances the clock leave every ticker with one
// schedule: afterwards, reset to a second, each fires exactly once per second advanced.
TEST(FakeClock, ConcurrentResetsWhileAdvancingLeaveOneScheduleEach) {
  lib::FakeClock clock;
  constexpr int tickers = 4;
  std::array<std::atomic<int>, tickers> ticks{};
  std::vector<std::unique_ptr<lib::Ticker>> ts;
  for (int k = 0; k < tickers; ++k) {
    ts.push_back(clock.NewTicker([&, k] { ticks[k].fetch_add(1); }));
    ts.back()->Reset(1s);
  }
  std::atomic<bool> done{false};
  std::thread resetter([&] {
    for (int i = 0; !done.load(); ++i) {
      lib::Ticker& t = *ts[static_cast<std::size_t>(i % tickers)];
      if (i % 5 == 0) {
        t.Stop();
      } else {
        t.Reset(std::chrono::milliseconds(500 + i % 3 * 250));
      }
    }
  });
  for (int i = 0; i < 20000; ++i) clock.Advance(100ms);
  done.store(true);
  resetter.join();
  int total = 0;
  for (const auto& n : ticks) total += n.load();
  EXPECT_GT(total, 0);

  for (auto& t : ts) t->Reset(1s);
  std::array<int, tickers> before{};
  for (int k = 0; k < tickers; ++k) before[k] = ticks[k].load();
  clock.Advance(3s);
  for (int k = 0; k < tickers; ++k) EXPECT_EQ(ticks[k].load() - before[k], 3) << "ticker " << k;
}

}  // namespace
