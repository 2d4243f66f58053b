// The replay window over the header counters received from one peer. Each Remote owns one; only
// the UDP reader asks it, after a datagram has been opened.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace peer {

// bitSetSize is the number of ring positions of the replay window.
inline constexpr int bitSetSize = 512;

// bitSet holds 512 flags in 8 words; position p lives in word p / 64 at bit p % 64 (bit 0 the
// least significant). Positions must be in [0, bitSetSize).
struct bitSet {
  std::array<std::uint64_t, bitSetSize / 64> words{};

  void Set(int p);
  void Clear(int p);
  bool Get(int p) const;
  void ClearAll();
};

// dupCheck rejects repeated and stale counters of one peer's packets. It remembers, for the
// newest 511 counters, whether each was seen; anything older is a replay, and a counter far
// ahead of everything seen resets the window around itself. Ask it only after a packet has been
// opened, so forged packets cannot move the window. One window serves the data and the control
// stream, which share the sender's counter. Only the UDP reader calls it, hence no lock. Fixed
// size; nothing allocates.
//
// The window covers the counters in [headCounter, tailCounter); counter c sits at ring position
// (c - headCounter + head) mod 512, tail = (tailCounter - headCounter + head) mod 512, and a
// full window (511 counters) has head = (tail + 1) mod 512.
//
// The counter UINT64_MAX is always rejected: tailCounter is one past the newest counter and
// would wrap to 0 if that counter were accepted, after which every counter, replays included,
// would look far ahead and reset the window. No sender gets there: its counters start at its
// start-up count times 2^48 and would need 2^48 packets in one run.
class dupCheck {
 public:
  peer::bitSet bitSet;            // seen flags of the window's counters, in a ring
  int head = 0;                   // ring position of headCounter
  int tail = 1;                   // ring position tailCounter would take
  std::uint64_t headCounter = 0;  // oldest counter still in the window
  std::uint64_t tailCounter = 1;  // one more than the newest counter that entered the window

  // IsDup returns true when the counter must be dropped: seen before, older than the window, or
  // UINT64_MAX. Otherwise it records the counter as seen and returns false.
  bool IsDup(std::uint64_t counter);

  // RefuseUpTo makes every counter up to and including c a duplicate from now on, keeping what
  // the window knows of the counters above c. A link adopted from a SYN uses it, so that nothing
  // sent before that SYN (recorded earlier, perhaps before this node's restart) is taken again.
  void RefuseUpTo(std::uint64_t c);

 private:
  // put appends one position at the tail, seen or not, pushing the oldest one out of a full
  // window.
  void put(bool set);
};

// newDupCheck returns a window that holds only start, not yet seen. A start of UINT64_MAX is
// taken as UINT64_MAX - 1, since that counter is never accepted. Each Remote starts at 0.
dupCheck newDupCheck(std::uint64_t start);

}  // namespace peer
