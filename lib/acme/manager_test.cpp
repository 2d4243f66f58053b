#include "lib/acme/manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "lib/acme/acmetest/fake_ca.hpp"
#include "lib/acme/cache.hpp"
#include "lib/acme/certified_key.hpp"
#include "lib/acme/jws.hpp"
#include "lib/base/basetest/error_matchers.hpp"
#include "lib/base/basetest/temp_dir.hpp"
#include "lib/base/basetest/wait.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/log.hpp"
#include "lib/base/os.hpp"

namespace {

using namespace std::chrono_literals;
using acmetest::FakeCA;
using acmetest::fakeResponse;
using acmetest::FastTiming;
using testing::HasSubstr;

constexpr auto day = std::chrono::hours(24);

bool waitFor(const std::function<bool()>& done) { return basetest::WaitFor(done, 20s); }

// ManagerTest runs managers against one fake authority, which validates each challenge by
// asking the manager for its challenge certificate, as a handshake with ALPN acme-tls/1 would.
// The managers' waits are on a fake clock that only the test moves.
class ManagerTest : public testing::Test {
 protected:
  void TearDown() override { ca.SetValidator(nullptr); }

  acme::Options options(std::string cacheDir) {
    acme::Options o;
    o.host = "hub.test";
    o.directoryURL = ca.DirectoryURL();
    o.cacheDir = std::move(cacheDir);
    return o;
  }
  void validateWith(acme::Manager& m) {
    ca.SetValidator([&m](std::string_view name) { return m.ChallengeCertificate(name); });
  }
  bool logged(std::string_view text) {
    return waitFor([&] { return log.Contains(text); });
  }
  // wakeTime waits until a manager's thread waits on the clock and returns when that wait
  // ends; nullopt if it never waits. Only call it once whatever ended the previous wait has
  // been seen, or it may return that wait's next tick.
  std::optional<lib::Clock::time_point> wakeTime() {
    std::optional<lib::Clock::time_point> t;
    waitFor([&] { return (t = clock.NextTick()).has_value(); });
    return t;
  }

  // The fake authority dates its certificates by the real wall clock, so the fake one starts
  // there.
  lib::FakeClock clock{lib::SystemClock().UnixSeconds()};
  FakeCA ca;
  basetest::TempDir tmp;
  lib::CapturedLog log;
};

TEST_F(ManagerTest, ObtainsACertificateAndServesItForItsNameOnly) {
  acme::Manager m(options(tmp.Path()), FastTiming(), clock);
  validateWith(m);
  m.Start();
  ASSERT_TRUE(logged("acme: certificate for hub.test obtained, valid until "))
      << log.Lines().size();
  auto cert = m.Certificate("hub.test");
  ASSERT_NE(cert, nullptr);
  EXPECT_TRUE(log.Contains("acme: certificate for hub.test obtained, valid until " +
                           acme::formatTime(cert->notAfter)));
  EXPECT_EQ(X509_check_host(cert->leaf, "hub.test", 8, 0, nullptr), 1);

  struct row {
    std::string_view name;
    bool served;
  };
  const row rows[] = {{"hub.test", true},    {"HUB.Test", true},      {"hub.test.", false},
                      {"other.test", false}, {"sub.hub.test", false}, {"", false},
                      {"hub.tes", false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(m.Certificate(r.name) == cert, r.served);
    EXPECT_EQ(m.Certificate(r.name) == nullptr, !r.served);
  }
  EXPECT_EQ(m.ChallengeCertificate("hub.test"), nullptr) << "the validation is over";
  EXPECT_EQ(ca.Count(FakeCA::challenge), 1);
}

TEST_F(ManagerTest, StartTakesTheCachedCertificateAsItsLifeAllows) {
  struct row {
    std::string name;
    std::chrono::seconds notBefore, lifetime;
    bool servedAtOnce;  // before any order
    bool ordersAgain;
  };
  // Two hours pass between the first manager and the second.
  const row rows[] = {
      {"fresh", -1h, 90 * day, true, false},
      {"due for renewal", -80 * day, 81 * day, true, true},
      // Valid for one more hour when issued (an expired one is refused), expired by the time
      // the second manager starts.
      {"expired", -10 * day, 10 * day + 1h, false, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    basetest::TempDir dir;
    ca.SetValidity(r.notBefore, r.lifetime);
    {
      acme::Manager first(options(dir.Path()), FastTiming(), clock);
      validateWith(first);
      first.Start();
      ASSERT_TRUE(waitFor([&] { return first.Certificate("hub.test") != nullptr; }));
    }
    clock.Advance(2h);
    ca.SetValidity(-1h, 90 * day);
    int orders = ca.Count(FakeCA::newOrder);
    acme::Manager second(options(dir.Path()), FastTiming(), clock);
    validateWith(second);
    second.Start();
    EXPECT_EQ(second.Certificate("hub.test") != nullptr, r.servedAtOnce);
    if (r.ordersAgain) {
      EXPECT_TRUE(waitFor([&] { return ca.Count(FakeCA::newOrder) == orders + 1; }));
      EXPECT_TRUE(waitFor([&] { return second.Certificate("hub.test") != nullptr; }));
    } else {
      // The thread waits the longest wait between checks, having ordered nothing.
      auto wake = wakeTime();
      ASSERT_TRUE(wake);
      EXPECT_EQ(*wake - clock.Now(), FastTiming().maxSleep);
      EXPECT_EQ(ca.Count(FakeCA::newOrder), orders);
    }
  }
}

TEST_F(ManagerTest, RenewsADueCertificateAndSwapsItWhole) {
  ca.SetValidity(-80 * day, 81 * day);  // a day left of 81: due as soon as it arrives
  acme::Manager m(options(""), FastTiming(), clock);
  validateWith(m);
  m.Start();
  ASSERT_TRUE(logged("acme: certificate for hub.test obtained"));
  auto old = m.Certificate("hub.test");
  ASSERT_NE(old, nullptr);

  // An authority that keeps sending due certificates gets one order per retryMin: after each
  // the thread waits that long, and a millisecond.
  std::optional<lib::Clock::time_point> wake;
  for (int order = 1; order <= 3; ++order) {
    SCOPED_TRACE(order);
    if (wake) clock.AdvanceTo(*wake);
    ASSERT_TRUE(waitFor([&] { return ca.Count(FakeCA::newOrder) == order; }));
    wake = wakeTime();
    ASSERT_TRUE(wake);
    EXPECT_EQ(*wake - clock.Now(), FastTiming().retryMin + 1ms);
    EXPECT_EQ(ca.Count(FakeCA::newOrder), order);
  }

  ca.SetValidity(-1h, 90 * day);
  clock.AdvanceTo(*wake);
  ASSERT_TRUE(logged("acme: certificate for hub.test renewed, valid until "));
  ASSERT_TRUE(waitFor([&] {
    auto c = m.Certificate("hub.test");
    return c && c->notAfter > std::chrono::system_clock::now() + 80 * day;
  }));
  int orders = ca.Count(FakeCA::newOrder);
  auto renewed = m.Certificate("hub.test");
  EXPECT_NE(renewed, old);
  // The old certificate stays whole for a handshake that still holds it.
  EXPECT_NE(X509_get0_notAfter(old->leaf), nullptr);
  EXPECT_EQ(X509_check_private_key(old->leaf, old->key), 1);
  wake = wakeTime();
  ASSERT_TRUE(wake);
  EXPECT_EQ(*wake - clock.Now(), FastTiming().maxSleep);
  EXPECT_EQ(ca.Count(FakeCA::newOrder), orders) << "a fresh certificate is not renewed";
}

TEST_F(ManagerTest, FailedAttemptsBackOffAndSayWhy) {
  ca.SetHook([](std::string_view step, int n, fakeResponse& r) {
    if (step == FakeCA::newOrder && n <= 3) {
      r.status = 500;
      r.body = R"({"type":"urn:ietf:params:acme:error:serverInternal","detail":"down"})";
    }
  });
  acme::Manager m(options(""), FastTiming(), clock);
  validateWith(m);
  m.Start();
  // Each failure is logged before its wait; the clock then moves to the end of that wait.
  const std::chrono::milliseconds waits[] = {20ms, 40ms, 40ms};
  for (std::size_t i = 0; i < std::size(waits); ++i) {
    SCOPED_TRACE(i + 1);
    ASSERT_TRUE(waitFor([&] { return log.Lines().size() == i + 1; }));
    auto wake = wakeTime();
    ASSERT_TRUE(wake);
    EXPECT_EQ(*wake - clock.Now(), waits[i]);
    clock.AdvanceTo(*wake);
  }
  ASSERT_TRUE(logged("acme: certificate for hub.test obtained"));
  const std::string failed =
      "acme: certificate for hub.test not obtained: newOrder: HTTP status 500: "
      "urn:ietf:params:acme:error:serverInternal: down; next attempt in ";
  std::vector<std::string> lines = log.Lines();
  EXPECT_THAT(lines, testing::ElementsAre(failed + "20ms", failed + "40ms", failed + "40ms",
                                          HasSubstr("obtained, valid until")));
}

TEST_F(ManagerTest, WithoutAHostNameNothingIsOrderedOrServed) {
  acme::Options o = options(tmp.Path());
  o.host = "";
  acme::Manager m(o, FastTiming(), clock);
  m.Start();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ca.Count(FakeCA::directory), 0);
  EXPECT_EQ(m.Certificate(""), nullptr);
  EXPECT_EQ(m.Certificate("hub.test"), nullptr);
}

TEST_F(ManagerTest, ABrokenCachedAccountKeyIsReplaced) {
  acme::cache store(tmp.Path());
  ASSERT_OK(acme::writeFileAtomic(store.AccountKeyPath(), "not a key", 0600));
  acme::Manager m(options(tmp.Path()), FastTiming(), clock);
  validateWith(m);
  m.Start();
  ASSERT_TRUE(logged("acme: certificate for hub.test obtained"));
  EXPECT_THAT(log.Lines().front(), testing::StartsWith("acme: cache: " + store.AccountKeyPath() +
                                                       ": reading the account key: "));
  EXPECT_THAT(log.Lines().front(), testing::EndsWith("; making a new account key"));
  EXPECT_OK(store.LoadAccountKey());
}

TEST_F(ManagerTest, AnUnwritableCacheWarnsAndServesFromMemory) {
  ASSERT_OK(acme::writeFileAtomic(tmp.File("x"), "", 0600));
  acme::Manager m(options(tmp.File("x")), FastTiming(), clock);  // a file, not a directory
  validateWith(m);
  m.Start();
  ASSERT_TRUE(logged("acme: certificate for hub.test obtained"));
  EXPECT_NE(m.Certificate("hub.test"), nullptr);
  EXPECT_TRUE(log.Contains("acme: cache: create " + tmp.File("x") + "/account.key.tmp-"));
}

TEST_F(ManagerTest, StopsAtOnceWhileWaitingToRetry) {
  ca.SetHook([](std::string_view step, int, fakeResponse& r) {
    if (step == FakeCA::newOrder) r.status = 503;
  });
  acme::timing t = FastTiming();
  t.retryMin = 1h;
  auto m = std::make_unique<acme::Manager>(options(""), t, clock);
  m->Start();
  ASSERT_TRUE(logged("next attempt in 1h"));
  auto start = std::chrono::steady_clock::now();
  m.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// On the system clock, as in production: the renewals follow one another by themselves.
TEST(ManagerThreads, HandshakesReadWholeCertificatesWhileTheyAreRenewed) {
  FakeCA ca;
  ca.SetValidity(-80 * day, 81 * day);  // every certificate is due at once: renewals go on
  acme::timing t = FastTiming();
  t.retryMin = 2ms;
  t.retryMax = 2ms;
  acme::Options o;
  o.host = "hub.test";
  o.directoryURL = ca.DirectoryURL();
  acme::Manager m(o, t);
  ca.SetValidator([&m](std::string_view name) { return m.ChallengeCertificate(name); });
  lib::CapturedLog log;
  m.Start();

  std::atomic<bool> done = false;
  std::atomic<int> seen = 0;
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        if (auto c = m.Certificate("hub.test")) {
          if (X509_check_private_key(c->leaf, c->key) == 1) ++seen;
        }
        (void)m.ChallengeCertificate("hub.test");
      }
    });
  }
  EXPECT_TRUE(waitFor([&] { return ca.Count(FakeCA::newOrder) >= 4; }));
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_GT(seen, 0);
  ca.SetValidator(nullptr);
}

}  // namespace
