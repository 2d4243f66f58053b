#include "lib/acme/manager.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "lib/acme/cache.hpp"
#include "lib/acme/certified_key.hpp"
#include "lib/acme/client.hpp"
#include "lib/acme/jws.hpp"
#include "lib/acme/transport.hpp"
#include "lib/base/log.hpp"
#include "lib/base/os.hpp"
#include "lib/base/strings.hpp"

namespace acme {

namespace {

using sysclock = std::chrono::system_clock;

// renewAt is when a certificate falls due: renewBefore ahead of its end, or a third of its
// lifetime ahead when that is less, so that short-lived certificates (test authorities give
// an hour) are not renewed as soon as they arrive.
sysclock::time_point renewAt(const certifiedKey& ck, std::chrono::seconds renewBefore) {
  auto lifetime = ck.notAfter - ck.notBefore;
  auto ahead = std::min<sysclock::duration>(renewBefore, lifetime / 3);
  return ck.notAfter - ahead;
}

}  // namespace

struct Manager::state final : challengeResponder {
  Options opts;
  timing tm;
  const lib::Clock& clock;
  std::string host;  // lower case; empty: nothing is allowed
  cache store;
  std::optional<accountKey> key;
  bool started = false;

  std::mutex mu;  // guards current and challenges
  std::shared_ptr<const certifiedKey> current;
  std::map<std::string, std::shared_ptr<const certifiedKey>, std::less<>> challenges;

  // The renewal thread's own, made as it first needs them.
  std::unique_ptr<transport> http;
  std::optional<client> cl;  // on *http
  std::chrono::milliseconds backoff;
  std::optional<lib::Clock::time_point> lastObtained;

  std::jthread thread;  // last, so that it is stopped and joined before the rest goes

  state(Options o, timing t, const lib::Clock& c)
      : opts(std::move(o)),
        tm(t),
        clock(c),
        host(lib::ToLowerASCII(opts.host)),
        store(opts.cacheDir),
        backoff(tm.retryMin) {}

  void Install(const std::string& name, std::shared_ptr<const certifiedKey> cert) override {
    std::lock_guard lock(mu);
    challenges[lib::ToLowerASCII(name)] = std::move(cert);
  }
  void Remove(const std::string& name) override {
    std::lock_guard lock(mu);
    challenges.erase(lib::ToLowerASCII(name));
  }

  std::shared_ptr<const certifiedKey> cert() {
    std::lock_guard lock(mu);
    return current;
  }

  // wallNow is the clock's wall time, which certificates' validity is measured against.
  sysclock::time_point wallNow() const {
    return sysclock::time_point(std::chrono::seconds(clock.UnixSeconds()));
  }

  // sleep waits d on the clock, or until stop; false when stopped. The ticker is made for
  // this one wait and gone when it returns, so a clock with no ticker running means the thread
  // is not waiting.
  bool sleep(std::stop_token stop, std::chrono::milliseconds d) {
    if (d <= std::chrono::milliseconds::zero()) return !stop.stop_requested();
    std::mutex wokenMu;
    std::condition_variable_any cv;
    bool woken = false;
    std::unique_ptr<lib::Ticker> wake = clock.NewTicker([&] {
      std::lock_guard lock(wokenMu);
      woken = true;
      cv.notify_all();
    });
    wake->Reset(d);
    {
      std::unique_lock lock(wokenMu);
      cv.wait(lock, stop, [&] { return woken; });
    }
    // The ticker goes first, with wokenMu free: its destructor waits for a tick being
    // delivered, which takes wokenMu.
    wake.reset();
    return !stop.stop_requested();
  }

  void loadAccountKey();
  void loadCertificate();
  void run(std::stop_token stop);
  std::optional<std::chrono::milliseconds> untilDue(const certifiedKey* cur) const;
  std::optional<std::chrono::milliseconds> untilOrderAllowed() const;
  lib::Result<issued> order(std::stop_token stop);
  lib::Error setUp(std::stop_token stop);
  void adopt(const issued& got, bool renewed);
  void backOff(std::stop_token stop, const lib::Error& err);
};

void Manager::state::loadAccountKey() {
  auto cached = store.LoadAccountKey();
  if (cached.ok()) {
    key = std::move(*cached);
    return;
  }
  if (!cached.error().Is(lib::ErrNotExist)) {
    lib::Logf("acme: cache: {}; making a new account key", cached.error());
  }
  auto made = accountKey::Generate();
  if (!made.ok()) {
    lib::Logf("acme: {}", made.error());
    return;
  }
  key = std::move(*made);
  if (auto err = store.StoreAccountKey(*key)) lib::Logf("acme: cache: {}", err);
}

void Manager::state::loadCertificate() {
  auto cached = store.LoadCertificate(host, opts.directoryURL);
  if (!cached.ok()) {
    if (!cached.error().Is(lib::ErrNotExist)) lib::Logf("acme: cache: {}", cached.error());
    return;
  }
  if ((*cached)->notAfter <= wallNow()) return;  // expired: order a new one
  std::lock_guard lock(mu);
  current = std::move(*cached);
}

// run is the renewal thread: it waits until the certificate falls due and another order is
// allowed, orders one, and waits longer after each failure, until stopped.
void Manager::state::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto cur = cert();
    std::optional<std::chrono::milliseconds> wait = untilDue(cur.get());
    if (!wait) wait = untilOrderAllowed();
    if (wait) {
      (void)sleep(stop, *wait);
      continue;
    }
    auto got = order(stop);
    if (stop.stop_requested()) return;
    if (got.ok()) {
      adopt(*got, cur != nullptr);
    } else {
      backOff(stop, got.error());
    }
  }
}

// untilDue is how long to wait before cur falls due; nullopt when there is none or it is due.
std::optional<std::chrono::milliseconds> Manager::state::untilDue(const certifiedKey* cur) const {
  if (cur == nullptr) return std::nullopt;
  auto now = wallNow();
  auto due = renewAt(*cur, opts.renewBefore);
  if (now >= due) return std::nullopt;
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - now);
  // Re-checking now and then keeps a step of the wall clock from delaying renewal long.
  return std::min(wait + std::chrono::milliseconds(1), tm.maxSleep);
}

// untilOrderAllowed is how long the last success keeps the next order back; nullopt when it
// may go now. An authority that issues certificates already due for renewal must not get an
// order per turn of the loop: after a success, the next order waits as after a failure.
std::optional<std::chrono::milliseconds> Manager::state::untilOrderAllowed() const {
  if (!lastObtained) return std::nullopt;
  auto since = clock.Now() - *lastObtained;
  if (since >= tm.retryMin) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(tm.retryMin - since) +
         std::chrono::milliseconds(1);
}

// order runs one order, making what it needs first; nothing thrown inside (only allocation
// failures can be) leaves the thread.
lib::Result<issued> Manager::state::order(std::stop_token stop) {
  if (auto err = setUp(stop)) return err;
  try {
    return cl->Obtain(host, *this);
  } catch (const std::exception& e) {
    Remove(host);
    return lib::Errorf("unexpected failure: {}", e.what());
  }
}

// setUp makes what an order needs, the first time it is there to make: the account key when
// none was cached, the transport and the client.
lib::Error Manager::state::setUp(std::stop_token stop) {
  if (!key) {
    auto made = accountKey::Generate();
    if (!made.ok()) return made.error();
    key = std::move(*made);
  }
  if (http) return {};
  auto t = transport::New({.caFile = opts.caFile, .timeout = tm.exchangeTimeout});
  if (!t.ok()) return t.error();
  http = std::move(*t);
  http->SetStop(stop);
  cl.emplace(*http, opts.directoryURL, *key, tm, stop);
  return {};
}

// adopt caches a new certificate and serves it from now on.
void Manager::state::adopt(const issued& got, bool renewed) {
  if (auto err = store.StoreCertificate(host, opts.directoryURL, got.chainPEM, got.keyPEM)) {
    lib::Logf("acme: cache: {}", err);
  }
  {
    std::lock_guard lock(mu);
    current = got.cert;
  }
  lib::Logf("acme: certificate for {} {}, valid until {}", host, renewed ? "renewed" : "obtained",
            formatTime(got.cert->notAfter));
  backoff = tm.retryMin;
  lastObtained = clock.Now();
}

// backOff says why no certificate came and waits before the next attempt, twice as long as
// before up to retryMax.
void Manager::state::backOff(std::stop_token stop, const lib::Error& err) {
  lib::Logf("acme: certificate for {} not obtained: {}; next attempt in {}", host, err,
            printDuration(backoff));
  if (!sleep(stop, backoff)) return;
  backoff = std::min(backoff * 2, tm.retryMax);
}

Manager::Manager(Options opts, const lib::Clock& clock)
    : Manager(std::move(opts), timing{}, clock) {}

Manager::Manager(Options opts, timing t, const lib::Clock& clock)
    : st(std::make_unique<state>(std::move(opts), t, clock)) {}

Manager::~Manager() {
  if (st->thread.joinable()) {
    st->thread.request_stop();
    st->thread.join();
  }
}

void Manager::Start() {
  if (st->started) return;
  st->started = true;
  if (st->host.empty()) return;  // no name is allowed, so there is nothing to order
  st->loadAccountKey();
  st->loadCertificate();
  st->thread = std::jthread([s = st.get()](std::stop_token stop) { s->run(std::move(stop)); });
}

std::shared_ptr<const certifiedKey> Manager::Certificate(std::string_view serverName) {
  if (st->host.empty() || lib::ToLowerASCII(serverName) != st->host) return nullptr;
  return st->cert();
}

std::shared_ptr<const certifiedKey> Manager::ChallengeCertificate(std::string_view serverName) {
  std::lock_guard lock(st->mu);
  auto it = st->challenges.find(lib::ToLowerASCII(serverName));
  return it == st->challenges.end() ? nullptr : it->second;
}

}  // namespace acme
