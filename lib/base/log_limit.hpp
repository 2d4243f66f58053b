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
    if (suppressed > 0) sink(SuppressedLine(fmt::string_view(f), suppressed));
    if (admit) sink(fmt::format(f, std::forward<Args>(args)...));
  }

  // SuppressedLine is the summary line of a kind whose lines have the given format.
  static std::string SuppressedLine(fmt::string_view format, std::uint64_t n);

 private:
  const Clock* clock;
  std::uint32_t perSecond;
  std::atomic<std::int64_t> windowStart{INT64_MIN};  // steady-clock ticks; none yet
  std::atomic<std::uint32_t> admitted{0};
  std::atomic<std::uint64_t> refused{0};
};

}  // namespace lib
