#include "hub/sign_in_limits.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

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

using outcome = guessThrottle::outcome;

class Throttle : public testing::Test {
 protected:
  // guess checks one password of the address with that outcome; false when it was barred.
  bool guess(const std::string& key, outcome o = outcome::wrong) {
    guessThrottle::check c(t, key);
    if (c.ok()) c.Done(o);
    return c.ok();
  }
  void fail(const std::string& key, int n) {
    for (int i = 0; i < n; ++i) EXPECT_TRUE(guess(key)) << key << " " << i;
  }
  bool allowed(const std::string& key) { return guess(key, outcome::unchecked); }
  lib::FakeClock clock;
  guessThrottle t{clock};
};

TEST_F(Throttle, BarsAnAddressForADoublingIntervalAfterFiveWrongPasswords) {
  const std::string a = "192.0.2.1", other = "192.0.2.2";
  fail(a, 4);
  EXPECT_TRUE(allowed(a));  // a mistyped password or four cost nothing
  fail(a, 1);
  // Each further wrong password doubles the bar, up to a minute.
  for (seconds bar : {seconds(1), seconds(2), seconds(4), seconds(8), seconds(16), seconds(32),
                      seconds(60), seconds(60)}) {
    SCOPED_TRACE(bar.count());
    EXPECT_FALSE(guess(a));
    EXPECT_FALSE(guess(a, outcome::right));  // not even checked
    EXPECT_TRUE(allowed(other));
    clock.Advance(bar - std::chrono::milliseconds(1));
    EXPECT_FALSE(guess(a));
    clock.Advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(guess(a));
  }
  // A correct password ends it: the next wrong one is a free one again.
  clock.Advance(seconds(60));
  EXPECT_TRUE(guess(a, outcome::right));
  EXPECT_EQ(t.Size(), 0u);
  fail(a, 1);
  EXPECT_TRUE(allowed(a));
}

TEST_F(Throttle, ChecksRunningAtOnceCountAsGuesses) {
  const std::string a = "192.0.2.1";
  fail(a, 2);
  std::vector<std::unique_ptr<guessThrottle::check>> running;
  for (int i = 0; i < 3; ++i) {
    running.push_back(std::make_unique<guessThrottle::check>(t, a));
    EXPECT_TRUE(running.back()->ok()) << i;  // the free guesses left
  }
  guessThrottle::check more(t, a);
  EXPECT_FALSE(more.ok());
  for (auto& c : running) c->Done(outcome::wrong);
  EXPECT_FALSE(allowed(a));  // barred after the fifth
  // Past the bar, one check at a time.
  clock.Advance(seconds(1));
  guessThrottle::check one(t, a), two(t, a);
  EXPECT_TRUE(one.ok());
  EXPECT_FALSE(two.ok());
}

TEST_F(Throttle, ACheckEndedWithoutOutcomeCostsNothing) {
  const std::string a = "192.0.2.1";
  fail(a, 4);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(allowed(a));  // refused by the gate, or thrown
  EXPECT_TRUE(guess(a, outcome::right));
  EXPECT_EQ(t.Size(), 0u);
  EXPECT_TRUE(allowed(a));
  EXPECT_EQ(t.Size(), 0u);  // an address without wrong passwords is not held
}

TEST_F(Throttle, LogsOnceWhenAnAddressBecomesBarred) {
  lib::CapturedLog log;
  fail("192.0.2.1", 4);
  EXPECT_THAT(log.Lines(), testing::IsEmpty());
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(guess("192.0.2.1"));
    clock.Advance(seconds(61));
  }
  EXPECT_THAT(log.Lines(), testing::ElementsAre("Throttling sign-in attempts from 192.0.2.1 "
                                                "after 5 wrong passwords"));
}

TEST_F(Throttle, ForgetsAnAddressQuietForFifteenMinutes) {
  fail("192.0.2.1", 4);
  clock.Advance(guessThrottle::forgetAfter + seconds(1));
  fail("192.0.2.1", 1);  // counted as the first again
  EXPECT_TRUE(allowed("192.0.2.1"));
}

TEST_F(Throttle, HoldsAtMostItsCapOfAddresses) {
  for (std::size_t i = 0; i < guessThrottle::maxEntries; ++i) {
    EXPECT_TRUE(guess(fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255)));
  }
  fail("192.0.2.1", 5);
  EXPECT_EQ(t.Size(), guessThrottle::maxEntries);
  EXPECT_FALSE(allowed("192.0.2.1"));  // the newest stays; the oldest went
  // Once they are forgotten, a new address clears them all out.
  clock.Advance(guessThrottle::forgetAfter + seconds(1));
  fail("192.0.2.9", 1);
  EXPECT_EQ(t.Size(), 1u);
}

}  // namespace
}  // namespace hub
