// Time for every component that measures or stamps it. Production code uses SystemClock();
// tests hand a FakeClock around and step it, so a minute of protocol runs in microseconds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace lib {

// Clock gives a monotonic reading (for elapsed time: timeouts, expiries) and the wall clock in
// Unix seconds (for stored times and identifiers). Both are safe to call from any thread.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  // Now returns the monotonic reading; it never goes back.
  virtual time_point Now() const = 0;
  // UnixSeconds returns the wall clock in whole seconds since the Unix epoch; it may step back.
  virtual int64_t UnixSeconds() const = 0;
};

// SystemClock is the process's real clock: steady_clock and system_clock.
const Clock& SystemClock();

// FakeClock stands still until the test moves it. Advance moves both readings forward;
// SetUnixSeconds sets the wall clock alone (also backwards, as an NTP step would).
class FakeClock final : public Clock {
 public:
  // The monotonic reading starts at an arbitrary non-zero point, so that a zero time_point
  // never passes for "now".
  explicit FakeClock(int64_t unixSeconds = 1'700'000'000)
      : mono(std::chrono::hours(1).count() * 1'000'000'000LL),
        unixNanos(unixSeconds * 1'000'000'000LL) {}

  time_point Now() const override { return time_point(duration(mono.load())); }
  int64_t UnixSeconds() const override { return unixNanos.load() / 1'000'000'000LL; }

  void Advance(duration d) {
    mono += d.count();
    unixNanos += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  void SetUnixSeconds(int64_t s) { unixNanos = s * 1'000'000'000LL; }

 private:
  std::atomic<int64_t> mono;       // steady_clock ticks
  std::atomic<int64_t> unixNanos;  // wall clock, nanoseconds since the epoch
};

}  // namespace lib
