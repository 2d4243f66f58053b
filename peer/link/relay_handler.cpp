/*
 * Keeps relay candidates in a table indexed by address byte and publishes one through an atomic
 * pointer, which Add fills only when empty and Remove refills from the table.
 */
#include "peer/link/relay_handler.hpp"

#include "lib/base/log.hpp"
#include "lib/base/quote.hpp"
#include "peer/link/remote.hpp"

namespace peer {

void relayHandler::Add(Remote* r) {
  std::lock_guard l(lock);
  relays[r->RemotePeerIP] = r;
  if (relay.load(std::memory_order_relaxed) != nullptr) return;  // the current relay stays
  std::shared_ptr<const remoteConfig> c = r->conf();
  lib::Logf("Setting Relay: {}",
            lib::Escaped{c->Peer != nullptr ? std::string_view(c->Peer->Name) : ""});
  relay.store(r, std::memory_order_release);
}

void relayHandler::Remove(Remote* r) {
  std::lock_guard l(lock);
  lib::Logf("Removing relay {}...", r->RemotePeerIP);
  // Cleared before the search below, which could otherwise pick r again.
  relays[r->RemotePeerIP] = nullptr;
  if (relay.load(std::memory_order_relaxed) != r) return;
  relay.store(nullptr, std::memory_order_release);
  // The lowest address byte wins: with 3 and 4 left, 3 takes over.
  for (Remote* candidate : relays) {
    if (candidate != nullptr) {
      relay.store(candidate, std::memory_order_release);
      return;
    }
  }
}

}  // namespace peer
