// LogLimit bounds the log lines of one kind, for lines that a sender outside the node can cause
// at will (datagrams that fail to open, junk on a port): at most perSecond lines a second, then
// one line with the number of lines left out. Cheap on a receive path: a clock reading and a few
// relaxed atomic operations per call, no lock, no allocation.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "lib/base/clock.hpp"

namespace lib {

class LogLimit {
 public:
  static constexpr std::uint32_t defaultPerSecond = 10;

  explicit LogLimit(const Clock& c = SystemClock(), std::uint32_t linesPerSecond = defaultPerSecond)
      : clock(&c), perSecond(linesPerSecond) {}
  LogLimit(const LogLimit&) = delete;
  LogLimit& operator=(const LogLimit&) = delete;

  // Admit reports whether one more line of this kind may be logged now. The first call of a
  // new second (one second after the current one began) also sets suppressed to the number of
  // lines refused in the second before, for the caller to log first; otherwise it is set to 0.
  bool Admit(std::uint64_t& suppressed);

  // Logf logs one line of this kind through sink (called with the finished text) when it is
  // admitted, after the summary of the second before when lines were suppressed in it:
  // "<kind> ... (N similar lines suppressed)", the kind being the format's text before its first
  // argument. Nothing is formatted for a line that is refused.
  template <class Sink, class... Args>
  void Logf(Sink&& sink, fmt::format_string<Args...> f, Args&&... args) {
    std::uint64_t suppressed = 0;
    const bool admit = Admit(suppressed);
    const fmt::string_view format(f);
    if (suppressed > 0) sink(SuppressedLine(format, suppressed));
    if (admit) {
      sink(fmt::format(f, std::forward<Args>(args)...));
    } else {
      rememberKind(format);
    }
  }

  // Flush logs, through sink, the summary of a second that has ended with lines suppressed and
  // no line of the kind since: called once a second, it makes the count appear even when the
  // flood has stopped.
  template <class Sink>
  void Flush(Sink&& sink) {
    if (std::uint64_t n = takeEnded(); n > 0) sink(SuppressedLine(kind(), n));
  }

  // SuppressedLine is the summary line of a kind whose lines have the given format.
  static std::string SuppressedLine(fmt::string_view format, std::uint64_t n);

 private:
  const Clock* clock;
  std::uint32_t perSecond;
  std::atomic<std::int64_t> windowStart{INT64_MIN};  // steady-clock ticks; none yet
  std::atomic<std::uint32_t> admitted{0};
  std::atomic<std::uint64_t> refused{0};
  // The format of the refused lines (a literal, so it lives as long as the program).
  std::atomic<const char*> kindData{nullptr};
  std::atomic<std::size_t> kindSize{0};

  void rememberKind(fmt::string_view format) {
    if (kindData.load(std::memory_order_relaxed) == format.data()) return;
    kindSize.store(format.size(), std::memory_order_relaxed);
    kindData.store(format.data(), std::memory_order_release);
  }
  fmt::string_view kind() const {
    const char* d = kindData.load(std::memory_order_acquire);
    return d == nullptr ? fmt::string_view("") : fmt::string_view(d, kindSize.load());
  }
  // takeEnded opens a new second when the current one has ended with lines refused, and
  // returns their number; else 0.
  std::uint64_t takeEnded();
};

}  // namespace lib
