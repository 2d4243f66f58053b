#include "peer/wire/dup_check.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t maxCounter = std::numeric_limits<std::uint64_t>::max();

struct step {
  std::uint64_t counter;
  bool dup;
};

struct run {
  std::string name;
  std::uint64_t start;  // of newDupCheck
  std::vector<step> steps;
};

void play(const run& r) {
  peer::dupCheck dc = peer::newDupCheck(r.start);
  for (std::size_t i = 0; i < r.steps.size(); ++i) {
    SCOPED_TRACE(testing::Message()
                 << r.name << ", step " << i + 1 << ": counter " << r.steps[i].counter);
    EXPECT_EQ(dc.IsDup(r.steps[i].counter), r.steps[i].dup);
  }
}

TEST(dupCheck, AcceptsEachCounterOnceInsideTheWindow) {
  const run runs[] = {
      {"zero on a fresh window", 0, {{0, false}, {0, true}}},
      {"below the first counter",
       0,
       {{5, false}, {5, true}, {3, false}, {3, true}, {0, false}, {0, true}}},
      {"1000 resets the window",
       0,
       {{1000, false}, {490, false}, {490, true}, {489, true}, {1000, true}}},
      // After 1000 the window holds 490..1000; 1001 pushes 490 out.
      {"a full window drops its oldest",
       0,
       {{1000, false}, {1001, false}, {490, true}, {491, false}, {491, true}}},
      {"out of order inside the window",
       0,
       {{2000, false},
        {1999, false},
        {1500, false},
        {2001, false},
        {1999, true},
        {1500, true},
        {1491, false},
        {1490, true}}},
  };
  for (const run& r : runs) play(r);
}

TEST(dupCheck, NewWindowRefusesBelowItsStartAndAcceptsFromIt) {
  const run runs[] = {
      {"from 7", 7, {{6, true}, {0, true}, {7, false}, {7, true}, {8, false}, {517, false}}},
      {"from 7, ahead first", 7, {{20, false}, {7, false}, {6, true}, {19, false}, {20, true}}},
  };
  for (const run& r : runs) play(r);
  // Nothing is marked seen yet: a whole window's worth from the start goes through once.
  peer::dupCheck dc = peer::newDupCheck(7);
  for (std::uint64_t c = 7; c <= 7 + 510; ++c) ASSERT_FALSE(dc.IsDup(c)) << c;
  for (std::uint64_t c = 7; c <= 7 + 510; ++c) ASSERT_TRUE(dc.IsDup(c)) << c;
}

// With newest accepted counter N, N + 511 is 510 past the tail and still steps; N + 512 is 511
// past it and resets. The two differ in whether N + 1 stays in the window.
TEST(dupCheck, StepsUpTo510AheadAndResetsBeyond) {
  const std::uint64_t n = 100000;
  struct row {
    std::uint64_t ahead;
    bool reset;
  };
  for (const row r : {row{511, false}, row{512, true}}) {
    SCOPED_TRACE(testing::Message() << "N + " << r.ahead);
    peer::dupCheck dc = peer::newDupCheck(0);
    ASSERT_FALSE(dc.IsDup(n));
    ASSERT_FALSE(dc.IsDup(n + r.ahead));
    EXPECT_TRUE(dc.IsDup(n));                 // pushed out either way
    EXPECT_EQ(dc.IsDup(n + 1), r.reset);      // the oldest counter of a stepped window
    EXPECT_FALSE(dc.IsDup(n + r.ahead - 1));  // skipped, still in the window
    EXPECT_TRUE(dc.IsDup(n + r.ahead));
    EXPECT_FALSE(dc.IsDup(n + r.ahead + 1));   // the next one moves the window on by one
    EXPECT_TRUE(dc.IsDup(n + r.ahead - 510));  // and pushes its oldest counter out
  }
}

TEST(dupCheck, SkippedCountersAreAcceptedOnceLater) {
  for (std::uint64_t k : {1, 2, 3, 64, 65, 200, 510}) {
    SCOPED_TRACE(testing::Message() << "step of " << k);
    const std::uint64_t n = 5000;
    peer::dupCheck dc = peer::newDupCheck(0);
    ASSERT_FALSE(dc.IsDup(n));
    ASSERT_FALSE(dc.IsDup(n + k));
    for (std::uint64_t c = n + 1; c < n + k; ++c) {
      ASSERT_FALSE(dc.IsDup(c)) << c;
      ASSERT_TRUE(dc.IsDup(c)) << c;
    }
    EXPECT_TRUE(dc.IsDup(n));
    EXPECT_TRUE(dc.IsDup(n + k));
  }
}

// Counters near both ends of the range: the window's arithmetic must not wrap into accepting a
// replay.
TEST(dupCheck, NeverAcceptsAReplayNearTheEndsOfTheRange) {
  const run runs[] = {
      {"510 ahead of a fresh window steps and pushes 0 out",
       0,
       {{0, false}, {511, false}, {0, true}, {1, false}}},
      {"511 ahead of a fresh window resets above 0 and 1",
       0,
       {{0, false}, {512, false}, {0, true}, {1, true}, {2, false}}},
      {"the largest counter is never accepted", 0, {{maxCounter, true}, {maxCounter, true}}},
      {"just below the largest counter",
       0,
       {{maxCounter - 1, false},
        {maxCounter - 1, true},
        {maxCounter, true},
        {maxCounter - 1, true},
        {maxCounter - 2, false},
        {maxCounter - 511, false},
        {maxCounter - 512, true},
        {maxCounter, true}}},
      {"stepping up to the end",
       maxCounter - 600,
       {{maxCounter - 300, false},
        {maxCounter - 1, false},
        {maxCounter - 1, true},
        {maxCounter - 300, true},
        {maxCounter - 2, false},
        {maxCounter, true}}},
      {"a window started at the largest counter",
       maxCounter,
       {{maxCounter, true}, {maxCounter - 1, false}, {maxCounter - 1, true}, {maxCounter, true}}},
  };
  for (const run& r : runs) play(r);
}

// RefuseUpTo(r) after the steps before it: every counter up to r is refused from then on, and
// what the window knew of the counters above r stays.
TEST(dupCheck, RefuseUpToRaisesTheFloorAndKeepsWhatLiesAbove) {
  struct refuseCase {
    std::string name;
    std::vector<std::uint64_t> before;  // accepted first
    std::uint64_t refuse;
    std::vector<step> after;
  };
  const std::vector<refuseCase> cases = {
      {"inside the window",
       {1000, 1002, 1005},
       1002,
       {{1001, true}, {1002, true}, {1003, false}, {1005, true}, {1004, false}, {1006, false}}},
      {"at the newest counter", {1000, 1010}, 1010, {{1009, true}, {1010, true}, {1011, false}}},
      {"ahead of everything", {1000}, 5000, {{4999, true}, {5000, true}, {5001, false}}},
      {"far ahead, then a reset", {1000}, 5000, {{9000, false}, {8490, false}, {8489, true}}},
      {"below the window changes nothing", {1000}, 10, {{490, false}, {1000, true}, {999, false}}},
      {"the top of the range",
       {1000},
       maxCounter - 1,
       {{maxCounter - 1, true}, {maxCounter, true}}},
      {"fresh window", {}, 7, {{7, true}, {8, false}, {8, true}, {0, true}}},
  };
  for (const refuseCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    peer::dupCheck dc = peer::newDupCheck(0);
    for (std::uint64_t c : tc.before) ASSERT_FALSE(dc.IsDup(c)) << c;
    dc.RefuseUpTo(tc.refuse);
    for (const step& s : tc.after) EXPECT_EQ(dc.IsDup(s.counter), s.dup) << s.counter;
  }
}

// The window against a plain model: a counter is accepted exactly when it is not UINT64_MAX, not
// below the start or the last RefuseUpTo, not seen before, and not more than 510 below the
// newest accepted counter.
TEST(dupCheck, MatchesAReferenceModelOnRandomTraffic) {
  std::mt19937_64 rng(1234);
  // Saturating steps, so the generated counters stay inside the range instead of wrapping.
  auto up = [](std::uint64_t c, std::uint64_t d) {
    return d > maxCounter - c ? maxCounter : c + d;
  };
  auto down = [](std::uint64_t c, std::uint64_t d) { return d > c ? 0 : c - d; };
  // The last base runs into the top of the range part-way through a trial.
  const std::uint64_t bases[] = {0, 3 * (std::uint64_t{1} << 48), maxCounter - 50000};
  std::size_t accepted = 0, rejected = 0, topAsked = 0;
  for (std::uint64_t base : bases) {
    for (int trial = 0; trial < 20; ++trial) {
      SCOPED_TRACE(testing::Message() << "base " << base << ", trial " << trial);
      const std::uint64_t start = trial % 2 == 0 ? 0 : base;
      peer::dupCheck dc = peer::newDupCheck(start);
      std::uint64_t floor = start;  // counters below it are refused
      std::set<std::uint64_t> seen;
      std::uint64_t newest = 0;
      bool any = false;
      std::uint64_t cursor = base;
      for (int i = 0; i < 3000; ++i) {
        // Mostly forward with jitter, sometimes a replay of something seen, sometimes a jump.
        std::uint64_t c;
        const auto roll = rng() % 100;
        if (roll < 60) {
          cursor = up(cursor, rng() % 4);
          c = down(cursor, rng() % 40);
        } else if (roll < 80 && !seen.empty()) {
          c = *std::next(seen.begin(), static_cast<std::ptrdiff_t>(rng() % seen.size()));
        } else if (roll < 95) {
          c = down(cursor, rng() % 700);
        } else {
          cursor = up(cursor, 300 + rng() % 400);  // around the step/reset boundary
          c = cursor;
        }
        if (rng() % 40 == 0) {
          const std::uint64_t r =
              rng() % 2 == 0 ? down(cursor, rng() % 600) : up(cursor, rng() % 600);
          dc.RefuseUpTo(r);
          if (r == maxCounter) {
            floor = maxCounter;
          } else if (r + 1 > floor) {
            floor = r + 1;
          }
        }
        const bool tooOld = c < floor || (any && c < newest && newest - c > 510);
        const bool wantDup = c == maxCounter || tooOld || seen.count(c) > 0;
        ASSERT_EQ(dc.IsDup(c), wantDup) << "step " << i << ", counter " << c;
        (wantDup ? rejected : accepted) += 1;
        topAsked += c == maxCounter ? 1 : 0;
        if (!wantDup) {
          seen.insert(c);
          if (!any || c > newest) newest = c;
          any = true;
        }
      }
    }
  }
  // The traffic exercised both answers and the top of the range.
  EXPECT_GT(accepted, 10000u);
  EXPECT_GT(rejected, 10000u);
  EXPECT_GT(topAsked, 0u);
}

TEST(bitSet, PositionsMapToWordsAndBits) {
  struct row {
    int pos;
    std::size_t word;
    std::uint64_t mask;
  };
  const row rows[] = {{0, 0, 1},
                      {63, 0, std::uint64_t{1} << 63},
                      {64, 1, 1},
                      {130, 2, 4},
                      {511, 7, std::uint64_t{1} << 63}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.pos);
    peer::bitSet b;
    b.Set(r.pos);
    EXPECT_TRUE(b.Get(r.pos));
    for (std::size_t w = 0; w < b.words.size(); ++w) {
      EXPECT_EQ(b.words[w], w == r.word ? r.mask : 0) << "word " << w;
    }
    b.Set(r.pos == 0 ? 1 : 0);
    b.Clear(r.pos);
    EXPECT_FALSE(b.Get(r.pos));
    EXPECT_TRUE(b.Get(r.pos == 0 ? 1 : 0));  // Clear touches only its own bit
    b.ClearAll();
    for (std::uint64_t w : b.words) EXPECT_EQ(w, 0u);
  }
}

}  // namespace
