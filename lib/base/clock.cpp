#include "lib/base/clock.hpp"

#include <condition_variable>
#include <map>
#include <thread>
#include <utility>

namespace lib {

namespace {

using time_point = Clock::time_point;
using duration = Clock::duration;

// ----- system tickers -----

// sysCore is what the timer thread knows of one system ticker. Every field is guarded by the
// timer thread's lock. The schedule holds the core while the ticker runs, so a ticker destroyed
// on any thread never leaves the timer thread holding a dangling one.
struct sysCore {
  std::function<void()> fn;
  bool running = false;
  duration period{};
  std::uint64_t gen = 0;    // raised by every Reset and Stop; a delivery of an older one ends there
  bool scheduled = false;   // pos is valid
  bool delivering = false;  // fn runs on the timer thread right now
  std::multimap<time_point, std::shared_ptr<sysCore>>::iterator pos;
};

// timerThread is the one thread that delivers the ticks of every system ticker, started on first
// use and kept until the process ends. It sleeps until the earliest deadline, never polls.
class timerThread {
 public:
  static timerThread& get() {
    // Never destroyed: tickers may be used until the very end of the process.
    static timerThread* const t = new timerThread();
    return *t;
  }

  // reset, stop and release first wait for a tick of c being delivered, and only then, with the
  // lock held from there on, change the schedule. Changing it first would let two callers
  // waiting at once each schedule c, leaving an entry behind that no unschedule removes.
  void reset(const std::shared_ptr<sysCore>& c, duration period) {
    std::unique_lock l(mu);
    awaitDelivery(l, *c);
    unschedule(*c);
    ++c->gen;
    c->running = true;
    c->period = period;
    schedule(c, std::chrono::steady_clock::now() + period);
    wake.notify_one();
  }

  void stop(sysCore& c) {
    std::unique_lock l(mu);
    awaitDelivery(l, c);
    unschedule(c);
    ++c.gen;
    c.running = false;
  }

  // release stops c for good. It returns the function, to be destroyed outside the lock.
  std::function<void()> release(sysCore& c) {
    std::unique_lock l(mu);
    awaitDelivery(l, c);
    unschedule(c);
    ++c.gen;
    c.running = false;
    return std::exchange(c.fn, nullptr);
  }

 private:
  timerThread() {
    std::thread worker([this] { run(); });
    workerID = worker.get_id();
    worker.detach();
  }

  // awaitDelivery waits until no tick of c is being delivered, so that no tick of the old
  // schedule comes after a Reset, Stop or destruction returns; a caller that is that tick
  // itself does not wait for itself.
  void awaitDelivery(std::unique_lock<std::mutex>& l, sysCore& c) {
    if (std::this_thread::get_id() == workerID) return;
    delivered.wait(l, [&] { return !c.delivering; });
  }

  void schedule(const std::shared_ptr<sysCore>& c, time_point deadline) {
    c->pos = sched.emplace(deadline, c);  // equal deadlines fire in the order they were set
    c->scheduled = true;
  }
  void unschedule(sysCore& c) {
    if (!c.scheduled) return;
    sched.erase(c.pos);
    c.scheduled = false;
  }

  void run() {
    std::unique_lock l(mu);
    for (;;) {
      if (sched.empty()) {
        wake.wait(l);
        continue;
      }
      auto first = sched.begin();
      const time_point deadline = first->first;
      if (std::chrono::steady_clock::now() < deadline) {
        wake.wait_until(l, deadline);
        continue;
      }
      std::shared_ptr<sysCore> c = first->second;
      sched.erase(first);
      c->scheduled = false;
      const std::uint64_t gen = c->gen;
      c->delivering = true;
      l.unlock();
      c->fn();
      l.lock();
      c->delivering = false;
      delivered.notify_all();
      if (!c->running || c->gen != gen) continue;  // stopped or reset meanwhile
      // Ticks that fell due while this one was delivered late are dropped, not caught up.
      time_point next = deadline + c->period;
      const time_point now = std::chrono::steady_clock::now();
      if (next <= now) next += ((now - next) / c->period + 1) * c->period;
      schedule(c, next);
    }
  }

  std::mutex mu;
  std::condition_variable wake;       // the schedule changed
  std::condition_variable delivered;  // a tick function returned
  std::multimap<time_point, std::shared_ptr<sysCore>> sched;
  std::thread::id workerID;  // written before any ticker exists
};

class sysTicker final : public Ticker {
 public:
  explicit sysTicker(std::function<void()> onTick) : core(std::make_shared<sysCore>()) {
    core->fn = std::move(onTick);
  }
  ~sysTicker() override { std::function<void()> fn = timerThread::get().release(*core); }

  void Reset(duration period) override {
    if (period <= duration::zero()) {
      Stop();
      return;
    }
    timerThread::get().reset(core, period);
  }
  void Stop() override { timerThread::get().stop(*core); }

 private:
  std::shared_ptr<sysCore> core;
};

class systemClock final : public Clock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
  int64_t UnixSeconds() const override {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  std::unique_ptr<Ticker> NewTicker(std::function<void()> onTick) const override {
    timerThread::get();  // the thread runs from the first ticker on
    return std::make_unique<sysTicker>(std::move(onTick));
  }
};

}  // namespace

const Clock& SystemClock() {
  static const systemClock c;
  return c;
}

// ----- FakeClock -----

// fakeCore is one fake ticker; every field is guarded by the clock's lock.
struct fakeCore {
  std::function<void()> fn;
  bool running = false;
  duration period{};
  time_point deadline{};
  std::uint64_t order = 0;  // breaks ties between equal deadlines: earlier Reset first
  bool delivering = false;
  std::thread::id deliverer;
};

struct FakeClock::state {
  std::mutex mu;
  std::condition_variable delivered;
  time_point mono;
  int64_t unixNanos = 0;
  std::uint64_t resets = 0;
  std::vector<std::shared_ptr<fakeCore>> tickers;

  // moveTo sets the monotonic reading to t, if later, and the wall clock by the same step.
  void moveTo(time_point t) {
    if (t <= mono) return;
    unixNanos += std::chrono::duration_cast<std::chrono::nanoseconds>(t - mono).count();
    mono = t;
  }

  // due returns the running ticker with the earliest deadline at or before t, or null. A ticker
  // whose previous tick is still being delivered (on another thread) is not due.
  fakeCore* due(time_point t) {
    fakeCore* best = nullptr;
    for (const std::shared_ptr<fakeCore>& c : tickers) {
      if (!c->running || c->delivering || c->deadline > t) continue;
      if (best == nullptr || c->deadline < best->deadline ||
          (c->deadline == best->deadline && c->order < best->order)) {
        best = c.get();
      }
    }
    return best;
  }
};

class FakeClock::fakeTicker final : public Ticker {
 public:
  fakeTicker(std::shared_ptr<state> s, std::function<void()> onTick)
      : st(std::move(s)), core(std::make_shared<fakeCore>()) {
    core->fn = std::move(onTick);
    std::lock_guard l(st->mu);
    st->tickers.push_back(core);
  }

  ~fakeTicker() override {
    std::function<void()> fn;
    {
      std::unique_lock l(st->mu);
      core->running = false;
      std::erase(st->tickers, core);
      if (core->deliverer != std::this_thread::get_id()) {
        st->delivered.wait(l, [&] { return !core->delivering; });
      }
      fn = std::exchange(core->fn, nullptr);
    }
  }

  void Reset(duration period) override {
    if (period <= duration::zero()) {
      Stop();
      return;
    }
    std::lock_guard l(st->mu);
    core->running = true;
    core->period = period;
    core->deadline = st->mono + period;
    core->order = ++st->resets;
  }

  void Stop() override {
    std::lock_guard l(st->mu);
    core->running = false;
  }

 private:
  std::shared_ptr<state> st;
  std::shared_ptr<fakeCore> core;
};

FakeClock::FakeClock(int64_t unixSeconds) : st(std::make_shared<state>()) {
  st->mono = time_point(std::chrono::hours(1));
  st->unixNanos = unixSeconds * 1'000'000'000LL;
}

FakeClock::~FakeClock() = default;

Clock::time_point FakeClock::Now() const {
  std::lock_guard l(st->mu);
  return st->mono;
}

int64_t FakeClock::UnixSeconds() const {
  std::lock_guard l(st->mu);
  // Floor division, so that a wall clock stepped before the epoch still reads whole seconds.
  int64_t s = st->unixNanos / 1'000'000'000LL;
  if (st->unixNanos % 1'000'000'000LL < 0) --s;
  return s;
}

void FakeClock::SetUnixSeconds(int64_t s) {
  std::lock_guard l(st->mu);
  st->unixNanos = s * 1'000'000'000LL;
}

std::unique_ptr<Ticker> FakeClock::NewTicker(std::function<void()> onTick) const {
  return std::make_unique<fakeTicker>(st, std::move(onTick));
}

std::optional<Clock::time_point> FakeClock::NextTick() const {
  std::lock_guard l(st->mu);
  std::optional<time_point> next;
  for (const std::shared_ptr<fakeCore>& c : st->tickers) {
    if (c->running && (!next || c->deadline < *next)) next = c->deadline;
  }
  return next;
}

void FakeClock::AdvanceTo(time_point t) {
  std::unique_lock l(st->mu);
  for (;;) {
    fakeCore* c = st->due(t);
    if (c == nullptr) break;
    st->moveTo(c->deadline);
    c->deadline += c->period;
    c->delivering = true;
    c->deliverer = std::this_thread::get_id();
    // The ticker may be destroyed as soon as the lock is released; its destructor waits for
    // this delivery, and keeping the core alive keeps the function too.
    std::shared_ptr<fakeCore> keep;
    for (const std::shared_ptr<fakeCore>& k : st->tickers) {
      if (k.get() == c) keep = k;
    }
    l.unlock();
    keep->fn();
    l.lock();
    keep->delivering = false;
    keep->deliverer = {};
    // Another thread may have moved the clock past further deadlines meanwhile: those ticks
    // are dropped, as a late system ticker drops them.
    if (keep->deadline <= st->mono) {
      keep->deadline += ((st->mono - keep->deadline) / keep->period + 1) * keep->period;
    }
    st->delivered.notify_all();
  }
  st->moveTo(t);
}

}  // namespace lib
