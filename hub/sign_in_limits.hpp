// Limits on password checks: the bounded gate that keeps bcrypt from taking every request
// thread, the per-address throttle of wrong passwords, and the address key both go by.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/base/clock.hpp"

namespace hub {

// clientKey names the client of a request by its address ("127.0.0.1:41234",
// "[2001:db8::1]:5000"): an IPv4 address whole ("127.0.0.1"; IPv4-mapped IPv6 as IPv4), an
// IPv6 address by its /64 ("2001:db8::/64"), since one host commonly holds a whole /64. Text
// that does not parse is its own key.
std::string clientKey(std::string_view remoteAddr);

// passwordGate lets at most slots callers hash or check a password at once. A caller that finds
// every slot taken is refused at once rather than queued: the request threads are shared with
// the nodes' polls, and a queue of sign-ins would hold them all.
class passwordGate {
 public:
  explicit passwordGate(int slots) : free(slots) {}
  passwordGate(const passwordGate&) = delete;
  passwordGate& operator=(const passwordGate&) = delete;

  // slot holds one place in the gate while it lives; ok() tells whether it got one.
  class slot {
   public:
    explicit slot(passwordGate& g);
    ~slot();
    slot(const slot&) = delete;
    slot& operator=(const slot&) = delete;
    bool ok() const { return held; }

   private:
    passwordGate& gate;
    bool held = false;
  };

 private:
  std::atomic<int> free;
};

// passwordGateSlots is the gate's size for this machine: the CPUs this process may run on,
// at least 1. The server runs about twice as many request threads.
int passwordGateSlots();

// guessThrottle slows the guessing of the administrator password from one address. The first
// freeGuesses wrong passwords of an address cost nothing; each further one bars that address for
// an interval that starts at firstDelay and doubles with every wrong password up to maxDelay.
// Once its free guesses are used up (checks still running count as used), an address has one
// check at a time, so that parallel requests do not each get a guess into one interval. A
// correct password ends it. An address's count is forgotten forgetAfter after its last wrong
// password, and at most maxEntries addresses are held (when full, the forgotten ones go, or else
// the one whose last wrong password is oldest), so the table stays small whoever fills it. Safe
// from any thread.
class guessThrottle {
 public:
  static constexpr int freeGuesses = 5;
  static constexpr auto firstDelay = std::chrono::seconds(1);
  static constexpr auto maxDelay = std::chrono::seconds(60);
  static constexpr auto forgetAfter = std::chrono::minutes(15);
  static constexpr std::size_t maxEntries = 10000;

  enum class outcome { wrong, right, unchecked };

  explicit guessThrottle(const lib::Clock& c) : clock(c) {}
  guessThrottle(const guessThrottle&) = delete;
  guessThrottle& operator=(const guessThrottle&) = delete;

  // Begin reports whether the address may have a password checked now; if so the check counts
  // as running until End.
  bool Begin(const std::string& key);
  // End ends a check that Begin allowed. A wrong password is counted; the one that bars the
  // address for the first time logs "Throttling sign-in attempts from <key> after <n> wrong
  // passwords". A right one forgets the address.
  void End(const std::string& key, outcome o);
  // Size is the number of addresses held.
  std::size_t Size();

  // check is one password check of an address: Begin when made (ok() tells its answer), End
  // with the outcome given to Done, or as unchecked when it goes without one (a refusal by the
  // gate, a thrown failure).
  class check {
   public:
    check(guessThrottle& t, std::string key);
    ~check();
    check(const check&) = delete;
    check& operator=(const check&) = delete;
    bool ok() const { return allowed; }
    void Done(outcome o);

   private:
    guessThrottle& throttle;
    std::string key;
    bool allowed = false;
    bool done = false;
  };

 private:
  struct entry {
    int failures = 0;
    int checking = 0;
    lib::Clock::time_point lastFailure{};
    lib::Clock::time_point barredUntil{};
  };
  // evictLocked makes room for one more entry: it drops the forgotten ones, and if none was,
  // the one whose last wrong password is oldest.
  void evictLocked(lib::Clock::time_point now);

  const lib::Clock& clock;
  std::mutex mu;
  std::unordered_map<std::string, entry> entries;
};

}  // namespace hub
