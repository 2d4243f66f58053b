/*
 * Checks that identifiers are unique and increasing, and that tokens have the promised shape.
 * Tests on a FakeClock pin down exact values as the clock moves forward, stands still or steps
 * back, and what happens when a second's counter runs out. The others use the system clock and
 * check order, uniqueness and a rough time range instead.
 */
#include "lib/idgen/idgen.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "lib/base/panic.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t start = 1'700'000'000;

std::int64_t id(std::int64_t ts, std::int64_t node, std::int64_t counter) {
  // Rebuilds the layout by multiplication, independently of the generator's shifts: the counter
  // takes 20 bits and the node 6, so ts starts at bit 26.
  return ts * (std::int64_t{1} << 26) + node * (std::int64_t{1} << 20) + counter;
}

TEST(Generator, IdentifiersFollowTheClockAndNeverGoBack) {
  lib::FakeClock clock(start);
  idgen::Generator g(clock);
  struct step {
    std::string what;
    std::function<void()> move;
    int node;
    std::int64_t want;
  };
  // The steps share one generator, so their order matters. The constructor already holds the start
  // second with counter 1, hence 2 for the first call. The counter is shared by all nodes, so node
  // 5 gets 4, and it restarts at 1 when the clock passes ts. With the clock behind, ts stays at
  // start + 1 and the counter goes on to 2 and 3.
  const step steps[] = {
      {"first call in the start second", [] {}, 0, id(start, 0, 2)},
      {"same second", [] {}, 0, id(start, 0, 3)},
      {"node bits", [] {}, 5, id(start, 5, 4)},
      {"later second", [&] { clock.Advance(1s); }, 0, id(start + 1, 0, 1)},
      {"clock back an hour", [&] { clock.SetUnixSeconds(start + 1 - 3600); }, 0,
       id(start + 1, 0, 2)},
      {"still behind", [&] { clock.Advance(10s); }, 0, id(start + 1, 0, 3)},
      {"caught up", [&] { clock.SetUnixSeconds(start + 2); }, 0, id(start + 2, 0, 1)},
  };
  std::int64_t last = 0;
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    s.move();
    std::int64_t got = g.NextID(s.node);
    EXPECT_EQ(got, s.want);
    EXPECT_GT(got, last);
    last = got;
  }
  EXPECT_THROW(g.NextID(64), lib::Panic);
  EXPECT_THROW(g.NextID(-1), lib::Panic);
}

TEST(Generator, OneSecondHoldsCounterMaxMinusOneIdentifiers) {
  lib::FakeClock clock(start);
  idgen::Generator g(clock);
  // Leaves the constructor's second, in which counter 1 is never handed out; the new second yields
  // the full 1 to counterMax - 1.
  clock.Advance(1s);
  std::int64_t last = 0;
  for (std::int64_t i = 1; i < idgen::counterMax; ++i) last = g.NextID(0);
  EXPECT_EQ(last, id(start + 1, 0, idgen::counterMax - 1));
  try {
    g.NextID(0);
    ADD_FAILURE() << "no failure after " << idgen::counterMax - 1 << " identifiers";
  } catch (const lib::Panic& p) {
    EXPECT_STREQ(p.what(), "Too many IDs.");
  }
  // NextID throws before it changes the counter, so the limit stays reached until the clock passes
  // ts.
  EXPECT_THROW(g.NextID(0), lib::Panic);  // the whole second stays used up
  clock.Advance(1s);
  EXPECT_EQ(g.NextID(0), id(start + 2, 0, 1));
}

TEST(Generator, ConcurrentCallersGetUniqueIncreasingIdentifiers) {
  idgen::Generator g;
  constexpr int threads = 8;
  constexpr int perThread = 5000;
  std::vector<std::vector<std::int64_t>> got(threads);
  {
    // The inner block ends by destroying the pool, and jthread joins on destruction, so got is
    // complete before it is read below.
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        // No lock is needed here: the outer vector already has its final size, and a thread
        // appends to its own element alone.
        for (int i = 0; i < perThread; ++i) got[t].push_back(g.NextID(0));
      });
    }
  }
  std::set<std::int64_t> all;
  for (const auto& ids : got) {
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(threads * perThread));
}

TEST(NewToken, IsThirtyTwoBase32Characters) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string t = idgen::NewToken();
    ASSERT_EQ(t.size(), idgen::tokenLength) << t;
    for (char c : t) {
      EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) << t;
    }
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(NextID, ProcessWideGeneratorIncreases) {
  const std::int64_t a = idgen::NextID(0);
  const std::int64_t b = idgen::NextID(0);
  EXPECT_GT(b, a);
  // Shifting out the 26 node and counter bits leaves ts. The clock is read again after the
  // identifier was made, so ts may lag a little; 60 seconds are allowed.
  EXPECT_GE(a >> 26, lib::SystemClock().UnixSeconds() - 60);
}

}  // namespace
