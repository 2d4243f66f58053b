// Test helpers that watch this process's resident memory while a test holds a flood open and
// after it ends.
#pragma once

#include <cstddef>
#include <string_view>

namespace webtest {

// MeasurableRSS is false under a sanitizer, whose allocator holds freed memory back on purpose:
// there is nothing to measure.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool MeasurableRSS = false;
#else
inline constexpr bool MeasurableRSS = true;
#endif

// RSSBytes is this process's resident memory.
std::size_t RSSBytes();

// RSSOnceSettled waits until the resident memory stops growing (a server has read what it
// takes) and returns it.
std::size_t RSSOnceSettled();

// RSSBackWithin waits up to 3 s for the resident memory to come back within slack bytes of
// before, and returns it.
std::size_t RSSBackWithin(std::size_t before, std::size_t slack);

// PrintRSS prints the three readings in MiB, with what was held.
void PrintRSS(std::size_t before, std::size_t during, std::size_t after, std::string_view held);

}  // namespace webtest
