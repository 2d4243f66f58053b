#include "hub/sign_in_limits.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lib/base/log.hpp"

namespace hub {
namespace {

using std::chrono::seconds;

TEST(clientKey, IPv4WholeIPv6ByItsSlash64) {
  struct row {
    std::string remoteAddr;
    std::string want;
  };
  const row rows[] = {
      {"127.0.0.1:41234", "127.0.0.1"},
      {"192.0.2.7:1", "192.0.2.7"},
      {"[::ffff:192.0.2.7]:80", "192.0.2.7"},  // an IPv4 client of a dual-stack socket
      {"[2001:db8:1:2:3:4:5:6]:443", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2::9]:443", "2001:db8:1:2::/64"},
      {"[2001:db8:1:3::9]:443", "2001:db8:1:3::/64"},
      {"[fe80::1%2]:443", "fe80::/64"},
      {"[::1]:5", "::/64"},
      {"not an address", "not an address"},
  };
  for (const row& r : rows) EXPECT_EQ(clientKey(r.remoteAddr), r.want) << r.remoteAddr;
}

TEST(passwordGate, RefusesBeyondItsSlotsUntilOneIsLeft) {
  passwordGate g(2);
  {
    passwordGate::slot a(g), b(g);
    EXPECT_TRUE(a.ok());
    EXPECT_TRUE(b.ok());
    passwordGate::slot c(g);
    EXPECT_FALSE(c.ok());
  }
  passwordGate::slot d(g), e(g), f(g);  // a refused slot gave nothing back
  EXPECT_TRUE(d.ok());
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(f.ok());
}

class Throttle : public testing::Test {
 protected:
  void fail(const std::string& key, int n) {
    for (int i = 0; i < n; ++i) t.Failed(key);
  }
  lib::FakeClock clock;
  guessThrottle t{clock};
};

TEST_F(Throttle, BarsAnAddressForADoublingIntervalAfterFiveWrongPasswords) {
  const std::string a = "192.0.2.1", other = "192.0.2.2";
  fail(a, 4);
  EXPECT_TRUE(t.Allowed(a));  // a mistyped password or four cost nothing
  t.Failed(a);
  // Each further wrong password doubles the bar, up to a minute.
  for (seconds bar : {seconds(1), seconds(2), seconds(4), seconds(8), seconds(16), seconds(32),
                      seconds(60), seconds(60)}) {
    SCOPED_TRACE(bar.count());
    EXPECT_FALSE(t.Allowed(a));
    EXPECT_TRUE(t.Allowed(other));
    clock.Advance(bar - std::chrono::milliseconds(1));
    EXPECT_FALSE(t.Allowed(a));
    clock.Advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(t.Allowed(a));
    t.Failed(a);
  }
  // A correct password ends it: the next wrong one is a free one again.
  t.Succeeded(a);
  EXPECT_TRUE(t.Allowed(a));
  t.Failed(a);
  EXPECT_TRUE(t.Allowed(a));
}

TEST_F(Throttle, LogsOnceWhenAnAddressBecomesBarred) {
  lib::CapturedLog log;
  fail("192.0.2.1", 4);
  EXPECT_THAT(log.Lines(), testing::IsEmpty());
  for (int i = 0; i < 5; ++i) {
    t.Failed("192.0.2.1");
    clock.Advance(seconds(61));
  }
  EXPECT_THAT(log.Lines(), testing::ElementsAre("Throttling sign-in attempts from 192.0.2.1 "
                                                "after 5 wrong passwords"));
}

TEST_F(Throttle, ForgetsAnAddressQuietForFifteenMinutes) {
  fail("192.0.2.1", 4);
  clock.Advance(guessThrottle::forgetAfter + seconds(1));
  t.Failed("192.0.2.1");  // counted as the first again
  EXPECT_TRUE(t.Allowed("192.0.2.1"));
}

TEST_F(Throttle, HoldsAtMostItsCapOfAddresses) {
  for (std::size_t i = 0; i < guessThrottle::maxEntries; ++i) {
    t.Failed(fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255));
  }
  fail("192.0.2.1", 5);
  EXPECT_EQ(t.Size(), guessThrottle::maxEntries);
  EXPECT_FALSE(t.Allowed("192.0.2.1"));  // the newest stays; the oldest went
  // Once they are forgotten, a new address clears them all out.
  clock.Advance(guessThrottle::forgetAfter + seconds(1));
  t.Failed("192.0.2.9");
  EXPECT_EQ(t.Size(), 1u);
}

}  // namespace
}  // namespace hub
