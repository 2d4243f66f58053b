#include "lib/base/clock.hpp"

#include <gtest/gtest.h>

TEST(FakeClock, AdvanceMovesBothReadingsAndTheWallClockCanStepBack) {
  using namespace std::chrono_literals;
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

TEST(SystemClock, UnixSecondsIsRecent) {
  EXPECT_GT(lib::SystemClock().UnixSeconds(), 1'600'000'000);
  const auto a = lib::SystemClock().Now();
  EXPECT_LE(a, lib::SystemClock().Now());
}
