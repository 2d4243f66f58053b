// Presence (table presence): the saved copy of what the hub knows of a peer's node from its
// requests. The hub keeps the live records in memory (hub::presenceTable) and writes them here
// every few minutes, so that "last seen" survives a restart.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hub/api/db/tx.hpp"

namespace db {

// Presence is one peer's record. Times are Unix seconds, 0 for never; addresses are the client
// address of the request without its port ("198.51.100.2", "2001:db8::1").
struct Presence {
  std::int64_t NetworkID = 0;
  std::uint8_t PeerIP = 0;
  std::int64_t LastSeenAt = 0;  // the node's last request
  std::string SeenFrom{};
  std::string NodeVersion{};      // from "User-Agent: zarn/VERSION"; empty when unknown
  std::int64_t RegisteredAt = 0;  // the last registration (/peer/init/)
  std::string RegisteredFrom{};
  // The latest registration that replaced the keys of a node online from another address:
  // when, the address of the node that had been online, and the address that registered.
  std::int64_t ReplacedAt = 0;
  std::string ReplacedFrom{};
  std::string ReplacedBy{};

  friend bool operator==(const Presence&, const Presence&) = default;
};

// Presence_Save writes row unless its peer row is gone: it returns whether it was written.
lib::Result<bool> Presence_Save(TX& tx, const Presence& row);
// Presence_ListAll returns every record of a peer that exists, by network and address byte.
lib::Result<std::vector<Presence>> Presence_ListAll(TX& tx);
// Presence_Delete removes the peer's record; a missing one is no error.
lib::Error Presence_Delete(TX& tx, std::int64_t networkID, std::uint8_t peerIP);
// Presence_DeleteNetwork removes the records of every peer of the network.
lib::Error Presence_DeleteNetwork(TX& tx, std::int64_t networkID);

}  // namespace db
