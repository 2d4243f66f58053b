// relayHandler: the node's relay candidates (peers with a relay-capable link) and the current
// relay that every relayed send goes through. Slots report their edges through updateConf.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>

#include "peer/link/globals.hpp"

namespace peer {

// relayHandler is shared by all slots. lock guards relays and the choice of relay; Load reads
// the current relay with one atomic load and no lock. Outside Add and Remove the current relay
// is one of the candidates, and none exactly when there are no candidates.
class relayHandler {
 public:
  relayHandler() = default;  // newRelayHandler: no candidates, no current relay
  relayHandler(const relayHandler&) = delete;
  relayHandler& operator=(const relayHandler&) = delete;

  // Add records r, whose link has become relay-capable; it becomes the current relay only when
  // there is none. Logs "Setting Relay: %v" with the peer's name when it does.
  void Add(Remote* r);
  // Remove forgets r, whose link is no longer relay-capable; logs "Removing relay %d...". When
  // r was the current relay another candidate (any) takes its place, silently.
  void Remove(Remote* r);
  // Load returns the current relay, or null.
  Remote* Load() const { return relay.load(std::memory_order_acquire); }

 private:
  std::mutex lock;
  std::array<Remote*, remotePeerCount> relays{};  // candidates by address byte
  std::atomic<Remote*> relay{nullptr};
};

}  // namespace peer
