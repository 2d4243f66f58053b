// Peers (table peers): one member of a network, keyed by network and address byte, with its
// secret API key, its public address and port, the relay flag, and the keys its node registered.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hub/api/db/tx.hpp"

namespace db {

struct Peer {
  std::int64_t NetworkID = 0;
  std::uint8_t PeerIP = 0;   // last byte of the peer's address in the network's /24
  std::int64_t Version = 0;  // a fresh identifier on every change of the row
  std::string APIKey{};
  std::string Name{};                      // unique across all networks of the hub
  std::vector<std::uint8_t> PublicIP{};    // empty, 4 or 16 bytes
  std::uint16_t Port = 0;                  // UDP port
  bool Relay = false;                      // forwards packets for other peers
  std::vector<std::uint8_t> PubKey{};      // Curve25519 public key; empty until registration
  std::vector<std::uint8_t> PubSignKey{};  // Ed25519 public key; empty until registration

  friend bool operator==(const Peer&, const Peer&) = default;
};

// defaultPort replaces a port of 0 when a peer row is sanitised.
inline constexpr std::uint16_t defaultPort = 456;

// Peer_Sanitize trims white space from both ends of Name and sets a Port of 0 to defaultPort.
void Peer_Sanitize(Peer& row);
// Peer_Validate checks, in this order: PublicIP is empty, 4 or 16 bytes (ErrInvalidIP); Port is
// not 0 (ErrInvalidPort); Name has only a-z, 0-9, '.' and '-' (ErrInvalidPeerName; an empty name
// passes). PeerIP, Relay and the key lengths are not checked.
lib::Error Peer_Validate(const Peer& row);

// The writes sanitise row in place (the caller sees the result either way) and validate it
// before any SQL runs; constraint failures are the database's errors.
lib::Error Peer_Insert(TX& tx, Peer& row);
// Peer_Update writes Version, Name, PublicIP, Port and Relay of the row at (NetworkID, PeerIP);
// the API key and the node's keys stay. One-row rule (ErrNotFound when missing).
lib::Error Peer_Update(TX& tx, Peer& row);
// Peer_UpdateFull writes every column of the row at (NetworkID, PeerIP). One-row rule.
lib::Error Peer_UpdateFull(TX& tx, Peer& row);
// Peer_Delete removes one peer; one-row rule (ErrNotFound when missing).
lib::Error Peer_Delete(TX& tx, std::int64_t networkID, std::uint8_t peerIP);
// Peer_Get returns the peer, ErrNotFound when there is none.
lib::Result<Peer> Peer_Get(TX& tx, std::int64_t networkID, std::uint8_t peerIP);

// peerColumns is the column list that caller-supplied queries must select, in this order.
inline constexpr std::string_view peerColumns =
    "NetworkID,PeerIP,Version,APIKey,Name,PublicIP,Port,Relay,PubKey,PubSignKey";

// Peer_Iterate, Peer_List and Peer_GetWhere run a caller's query selecting peerColumns.
// Peer_List returns the rows in query order (empty when none) or the first error and no list;
// Peer_GetWhere returns the first row, ErrNotFound when there is none.
Iteration<Peer> Peer_Iterate(TX& tx, std::string_view query, std::span<const Arg> args);
Iteration<Peer> Peer_Iterate(TX& tx, std::string_view query, std::initializer_list<Arg> args = {});
lib::Result<std::vector<Peer>> Peer_List(TX& tx, std::string_view query, std::span<const Arg> args);
lib::Result<std::vector<Peer>> Peer_List(TX& tx, std::string_view query,
                                         std::initializer_list<Arg> args = {});
lib::Result<Peer> Peer_GetWhere(TX& tx, std::string_view query, std::span<const Arg> args);
lib::Result<Peer> Peer_GetWhere(TX& tx, std::string_view query,
                                std::initializer_list<Arg> args = {});

// Peer_ListAll returns the peers of one network in ascending PeerIP order.
lib::Result<std::vector<Peer>> Peer_ListAll(TX& tx, std::int64_t networkID);
// Peer_GetByAPIKey returns the peer with that API key, ErrNotFound when no peer has it.
lib::Result<Peer> Peer_GetByAPIKey(TX& tx, std::string_view apiKey);

}  // namespace db
