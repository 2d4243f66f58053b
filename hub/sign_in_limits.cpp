// The password gate, the wrong-password throttle and client keys.
#include "hub/sign_in_limits.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

#include "lib/base/addr_port.hpp"
#include "lib/base/log.hpp"

namespace hub {

std::string clientKey(std::string_view remoteAddr) {
  std::optional<lib::AddrPort> ap = lib::AddrPort::Parse(remoteAddr);
  if (!ap) return std::string(remoteAddr);
  const lib::Addr a = ap->addr.Unmap().WithoutZone();
  if (a.Is4()) return a.String();
  std::array<std::uint8_t, 16> b = a.As16();
  // Clears the lower 64 bits, so 2001:db8::1 and 2001:db8::2 both become "2001:db8::/64".
  std::fill(b.begin() + 8, b.end(), 0);
  return lib::Addr::V6(b).String() + "/64";
}

passwordGate::slot::slot(passwordGate& g) : gate(g) {
  int n = gate.free.load(std::memory_order_relaxed);
  while (n > 0) {
    // A failed exchange, even a spurious one, loads the current count into n, so the loop tries
    // again with a fresh value and gives up once it is 0. The count never goes below 0.
    if (gate.free.compare_exchange_weak(n, n - 1, std::memory_order_acquire)) {
      held = true;
      return;
    }
  }
}

passwordGate::slot::~slot() {
  // Only a slot that took a place returns one; otherwise each refusal would widen the gate.
  if (held) gate.free.fetch_add(1, std::memory_order_release);
}

int passwordGateSlots() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  // hardware_concurrency may return 0 when the number is unknown.
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

bool guessThrottle::Begin(const std::string& key) {
  const lib::Clock::time_point now = clock.Now();
  std::lock_guard guard(mu);
  auto it = entries.find(key);
  if (it != entries.end()) {
    entry& e = it->second;
    // An entry with a check still running is not reset, since its End has yet to lower the count.
    if (e.checking == 0 && now - e.lastFailure > forgetAfter && now >= e.barredUntil) e = entry{};
    if (now < e.barredUntil) return false;
    // With 3 failures, one running check lets a second start (3 + 1 < 5), but two refuse a third.
    if (e.checking > 0 && e.failures + e.checking >= freeGuesses) return false;
  } else {
    if (entries.size() >= maxEntries) evictLocked(now);
    it = entries.emplace(key, entry{}).first;
  }
  ++it->second.checking;
  return true;
}

void guessThrottle::End(const std::string& key, outcome o) {
  const lib::Clock::time_point now = clock.Now();
  std::lock_guard guard(mu);
  auto it = entries.find(key);
  if (it == entries.end()) return;  // pushed out meanwhile
  entry& e = it->second;
  if (e.checking > 0) --e.checking;
  if (o == outcome::right) {
    if (e.checking == 0) {
      entries.erase(it);
    } else {
      // Other checks still need the entry, so it is cleared rather than erased.
      e.failures = 0;
      e.barredUntil = {};
    }
    return;
  }
  if (o == outcome::unchecked) {
    if (e.checking == 0 && e.failures == 0) entries.erase(it);
    return;
  }
  e.failures = std::min(e.failures + 1, freeGuesses + 16);  // 2^16 s is far beyond maxDelay
  e.lastFailure = now;
  if (e.failures < freeGuesses) return;
  // The 5th failure bars for 1 s, the 6th for 2 s, and the 11th would give 64 s but is cut to 60
  // s.
  const lib::Clock::duration delay =
      std::min<lib::Clock::duration>(firstDelay * (1LL << (e.failures - freeGuesses)), maxDelay);
  e.barredUntil = now + delay;
  if (e.failures == freeGuesses) {
    lib::Logf("Throttling sign-in attempts from {} after {} wrong passwords", key, e.failures);
  }
}

// Members are initialised in declared order, so key is set before Begin reads it.
guessThrottle::check::check(guessThrottle& t, std::string k)
    : throttle(t), key(std::move(k)), allowed(t.Begin(key)) {}

guessThrottle::check::~check() {
  if (allowed && !done) throttle.End(key, outcome::unchecked);
}

void guessThrottle::check::Done(outcome o) {
  // Lets at most one End follow each Begin that was allowed.
  if (!allowed || done) return;
  done = true;
  throttle.End(key, o);
}

std::size_t guessThrottle::Size() {
  std::lock_guard guard(mu);
  return entries.size();
}

void guessThrottle::evictLocked(lib::Clock::time_point now) {
  const std::size_t before = entries.size();
  std::erase_if(entries, [&](const auto& kv) {
    const entry& e = kv.second;
    return e.checking == 0 && now - e.lastFailure > forgetAfter && now >= e.barredUntil;
  });
  if (entries.size() < before || entries.empty()) return;
  auto oldest = std::min_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.second.lastFailure < b.second.lastFailure;
  });
  // This may be an entry whose check is still running; End then finds no key and returns.
  entries.erase(oldest);
}

}  // namespace hub
