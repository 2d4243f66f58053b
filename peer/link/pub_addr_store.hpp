// pubAddrStore: the node's own candidate public addresses, which fill PossibleAddrs of every
// SYN and ACK it sends. Client links report where servers saw them; a node with a public
// address of its own offers only that one.
#pragma once

#include <mutex>
#include <unordered_map>
#include <vector>

#include "lib/base/addr_port.hpp"
#include "lib/base/clock.hpp"
#include "peer/wire/control.hpp"

namespace peer {

// pubAddrStore is shared by the state machines of all slots; lock guards lastSeen and
// addrList. localPub and localAddr are fixed at creation and read without the lock.
class pubAddrStore {
 public:
  // newPubAddrStore: localPub is whether localAddr holds an address.
  pubAddrStore(lib::AddrPort localAddr, const lib::Clock& clock);
  pubAddrStore(const pubAddrStore&) = delete;
  pubAddrStore& operator=(const pubAddrStore&) = delete;

  // Store reports that a peer saw this node at addr. Ignored for a node with a public address,
  // for the empty value and for private addresses (RFC 1918, fc00::/7).
  void Store(lib::AddrPort addr);
  // Get returns the node's public address, or the eight most recently reported addresses of
  // the last 30 s, newest first; unused entries are empty and come last.
  possibleAddrs Get();

 private:
  void clean();  // under lock
  void sort();   // under lock

  const lib::Clock& clock;
  std::mutex lock;
  const bool localPub;
  const lib::AddrPort localAddr;
  std::unordered_map<lib::AddrPort, lib::Clock::time_point> lastSeen;
  std::vector<lib::AddrPort> addrList;  // keys of lastSeen, newest first
};

// pubAddrStoreTimeout is how long a reported address is offered after its last report.
inline constexpr auto pubAddrStoreTimeout = std::chrono::seconds(30);

}  // namespace peer
