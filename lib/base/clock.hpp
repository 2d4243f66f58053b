// Time for every component that measures or stamps it. Production code uses SystemClock();
// tests hand a FakeClock around and step it, so a minute of protocol runs in microseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace lib {

// Ticker calls its function once per period while it runs. Made stopped by Clock::NewTicker.
// Reset and Stop may be called from any thread, but not from inside the ticker's own function.
class Ticker {
 public:
  using duration = std::chrono::steady_clock::duration;
  virtual ~Ticker() = default;
  // Reset (re)starts the ticker with the given period: the first tick comes one period from now.
  // A period that is not positive stops the ticker instead.
  virtual void Reset(duration period) = 0;
  // Stop ends the ticks. On a SystemClock ticker, Reset and Stop first wait for a tick being
  // delivered at that moment to finish, so no tick of the old schedule comes after they return.
  virtual void Stop() = 0;
};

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
  // NewTicker returns a stopped ticker whose ticks call onTick: on a timer thread of the clock
  // (SystemClock) or inside FakeClock::AdvanceTo (FakeClock). onTick must not block and must
  // not call into its own ticker; a tick that falls due while ticks are being delivered late is
  // dropped, never queued. The ticker must not outlive the clock.
  virtual std::unique_ptr<Ticker> NewTicker(std::function<void()> onTick) const = 0;
};

// SystemClock is the process's real clock: steady_clock and system_clock.
const Clock& SystemClock();

// FakeClock stands still until the test moves it. Advance and AdvanceTo move both readings
// forward and fire the tickers that fall due, in deadline order, on the calling thread, with
// the clock reading each tick's deadline while its function runs; SetUnixSeconds sets the wall
// clock alone (also backwards, as an NTP step would). Safe from any thread; no lock of the
// clock is held while a tick function runs.
class FakeClock final : public Clock {
 public:
  // The monotonic reading starts at an arbitrary non-zero point, so that a zero time_point
  // never passes for "now".
  explicit FakeClock(int64_t unixSeconds = 1'700'000'000);
  ~FakeClock() override;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  time_point Now() const override;
  int64_t UnixSeconds() const override;
  std::unique_ptr<Ticker> NewTicker(std::function<void()> onTick) const override;

  void Advance(duration d) { AdvanceTo(Now() + d); }
  // AdvanceTo moves the clock to t (a t in the past changes nothing), firing every tick due at
  // or before t; a ticker due several times fires each time.
  void AdvanceTo(time_point t);
  // NextTick returns the earliest deadline among running tickers, if any runs.
  std::optional<time_point> NextTick() const;
  void SetUnixSeconds(int64_t s);

 private:
  class fakeTicker;
  struct state;
  std::shared_ptr<state> st;
};

}  // namespace lib
