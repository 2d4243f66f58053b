/*
 * Counts lines in windows of one second held in relaxed atomics. Admit opens a new window when a
 * line arrives, takeEnded when a flush finds an ended one with refusals; the caller that wins the
 * exchange on windowStart resets admitted and collects refused.
 */
#include "lib/base/log_limit.hpp"

#include <chrono>

namespace lib {

bool LogLimit::Admit(std::uint64_t& suppressed) {
  suppressed = 0;
  const std::int64_t now = clock->Now().time_since_epoch().count();
  constexpr std::int64_t second =
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
  std::int64_t start = windowStart.load(std::memory_order_relaxed);
  // INT64_MIN is tested first because subtracting it could overflow.
  if (start == INT64_MIN || now - start >= second) {
    // One caller opens the new second; a racing one counts in it.
    if (windowStart.compare_exchange_strong(start, now, std::memory_order_relaxed)) {
      admitted.store(0, std::memory_order_relaxed);
      suppressed = refused.exchange(0, std::memory_order_relaxed);
    }
  }
  // fetch_add returns the count before this call: with a limit of 10, counts 0 to 9 pass and the
  // eleventh call is refused.
  if (admitted.fetch_add(1, std::memory_order_relaxed) < perSecond) return true;
  refused.fetch_add(1, std::memory_order_relaxed);
  return false;
}

std::uint64_t LogLimit::takeEnded() {
  const std::int64_t now = clock->Now().time_since_epoch().count();
  constexpr std::int64_t second =
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
  std::int64_t start = windowStart.load(std::memory_order_relaxed);
  if (start == INT64_MIN || now - start < second) return 0;
  if (refused.load(std::memory_order_relaxed) == 0) return 0;
  if (!windowStart.compare_exchange_strong(start, now, std::memory_order_relaxed)) return 0;
  admitted.store(0, std::memory_order_relaxed);
  return refused.exchange(0, std::memory_order_relaxed);
}

std::string LogLimit::SuppressedLine(fmt::string_view format, std::uint64_t n) {
  std::string_view kind(format.data(), format.size());
  // Without a '{', find gives npos and the whole format stays; "Unknown stream ID: {}" is cut and
  // trimmed to "Unknown stream ID".
  kind = kind.substr(0, kind.find('{'));
  while (!kind.empty() && (kind.back() == ' ' || kind.back() == ':' || kind.back() == '.')) {
    kind.remove_suffix(1);
  }
  return fmt::format("{} ... ({} similar lines suppressed)", kind, n);
}

}  // namespace lib
