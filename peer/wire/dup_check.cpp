#include "peer/wire/dup_check.hpp"

#include <cassert>
#include <limits>

namespace peer {

namespace {

constexpr std::uint64_t maxCounter = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t windowSize = bitSetSize - 1;  // counters the window remembers

std::uint64_t bitOf(int p) {
  assert(0 <= p && p < bitSetSize);
  return std::uint64_t{1} << (p % 64);
}

}  // namespace

void bitSet::Set(int p) { words[static_cast<std::size_t>(p / 64)] |= bitOf(p); }

void bitSet::Clear(int p) { words[static_cast<std::size_t>(p / 64)] &= ~bitOf(p); }

bool bitSet::Get(int p) const { return (words[static_cast<std::size_t>(p / 64)] & bitOf(p)) != 0; }

void bitSet::ClearAll() { words.fill(0); }

dupCheck newDupCheck(std::uint64_t start) {
  if (start == maxCounter) start = maxCounter - 1;
  dupCheck d;
  d.head = 0;
  d.tail = 1;
  d.headCounter = start;
  d.tailCounter = start + 1;
  return d;
}

void dupCheck::put(bool set) {
  if (set) {
    bitSet.Set(tail);
  } else {
    bitSet.Clear(tail);
  }
  tail = (tail + 1) % bitSetSize;
  tailCounter += 1;
  if (head == tail) {
    head = (head + 1) % bitSetSize;
    headCounter += 1;
  }
}

bool dupCheck::IsDup(std::uint64_t c) {
  // Accepting the largest counter would wrap tailCounter; see the class comment.
  if (c == maxCounter) return true;
  if (c < headCounter) return true;  // older than the window: a replay or hopelessly late

  if (c < tailCounter) {
    const int p = static_cast<int>((c - headCounter + static_cast<std::uint64_t>(head)) %
                                   static_cast<std::uint64_t>(bitSetSize));
    if (bitSet.Get(p)) return true;
    bitSet.Set(p);
    return false;
  }

  const std::uint64_t delta = c - tailCounter;  // counters skipped between the newest and c
  if (delta >= windowSize) {
    // Nothing of the old window survives: start over with c seen at position 0 and the 510
    // counters below it unseen. c >= tailCounter + 511 >= 512, so c - 510 does not wrap, and
    // the new window starts above every counter accepted so far, so no replay gets in.
    bitSet.ClearAll();
    bitSet.Set(0);
    tail = 1;
    head = 2;
    tailCounter = c + 1;  // c < UINT64_MAX, so no wrap
    headCounter = c - (windowSize - 1);
    return false;
  }

  for (std::uint64_t k = 0; k < delta; ++k) put(false);
  put(true);
  return false;
}

void dupCheck::RefuseUpTo(std::uint64_t c) {
  if (c < headCounter) return;  // already refused
  if (c >= maxCounter - 1) {
    // Nothing can be accepted any more: every counter lies below the window or is UINT64_MAX.
    *this = dupCheck{};
    headCounter = maxCounter;
    tailCounter = maxCounter;
    tail = 0;
    return;
  }
  if (c + 1 >= tailCounter) {
    // Nothing of the window lies above c: it holds c + 1 alone, not yet seen.
    *this = newDupCheck(c + 1);
    return;
  }
  // Drop the positions of headCounter..c from the front; the ring positions behind the tail are
  // written again by put before they return into the window.
  const std::uint64_t drop = c + 1 - headCounter;  // < tailCounter - headCounter <= 511
  head = static_cast<int>((static_cast<std::uint64_t>(head) + drop) %
                          static_cast<std::uint64_t>(bitSetSize));
  headCounter = c + 1;
}

}  // namespace peer
