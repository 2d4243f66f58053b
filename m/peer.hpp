// The network model that hub and node exchange: one peer, the state of a whole network, and the
// request and reply of a node's registration, with their JSON documents.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "m/bytes.hpp"

namespace m {

// Peer is one member of a network as the hub describes it. Records are shared by reference
// (NetworkState) and never changed once built. Every field has an initializer, so designated
// initializers may leave any of them out (here and in the records below).
struct Peer {
  std::uint8_t PeerIP = 0;   // last byte of the peer's IPv4 address in the network's /24
  std::int64_t Version = 0;  // changes whenever the hub changes the peer; compare for equality
  std::string Name{};
  Bytes PublicIP{};        // empty, 4 bytes (IPv4) or 16 bytes (IPv6)
  std::uint16_t Port = 0;  // UDP port of the peer's tunnel socket
  bool Relay = false;      // whether the peer relays traffic for others
  Bytes PubKey{};          // Curve25519 public key, 32 bytes
  Bytes PubSignKey{};      // Ed25519 public key, 32 bytes

  friend bool operator==(const Peer&, const Peer&) = default;
};

inline constexpr std::size_t networkSize = 256;  // entries of NetworkState::Peers

// NetworkState is the state of one network, indexed by peer address byte; a null entry is an
// absent peer. The hub places each peer at the index of its PeerIP; readers index by position
// and do not check that. Holders share the Peer records and replace the references, never the
// records.
struct NetworkState {
  std::array<std::shared_ptr<const Peer>, networkSize> Peers{};

  // Two states are equal when every entry is absent in both or present in both with equal
  // records, whether or not the records are shared.
  friend bool operator==(const NetworkState& a, const NetworkState& b);
};

// PeerInitArgs is the body of a node's registration request.
struct PeerInitArgs {
  Bytes EncPubKey{};   // the node's Curve25519 public key, 32 bytes
  Bytes PubSignKey{};  // the node's Ed25519 public key, 32 bytes

  friend bool operator==(const PeerInitArgs&, const PeerInitArgs&) = default;
};

// PeerInitResp is the hub's reply to a registration.
struct PeerInitResp {
  std::uint8_t PeerIP = 0;  // the registered peer's address byte
  Bytes Network{};          // the network's IPv4 address, 4 bytes, last byte 0
  // The network after the registration. The type is qualified because the field takes its name.
  m::NetworkState NetworkState{};

  friend bool operator==(const PeerInitResp&, const PeerInitResp&) = default;
};

// EncodeJSON writes a record as one compact JSON document: the field names as keys in field
// order, byte strings as base64 (null when never set), every Peers array with 256 elements
// (null for absent entries). There is no newline at the end; replies and request bodies append
// one.
std::string EncodeJSON(const Peer& p);
std::string EncodeJSON(const NetworkState& s);
std::string EncodeJSON(const PeerInitArgs& a);
std::string EncodeJSON(const PeerInitResp& r);

// The decoders read one JSON document into a fresh record, or return only an error that names
// the field and the problem ("Peers[3].PeerIP: number 256 does not fit uint8").
//   - White space around the document is accepted; anything after it fails.
//   - The document must be an object. Unknown keys are ignored; missing fields and null values
//     leave the zero value. Keys match a field name exactly or else ignoring ASCII case; an
//     exact match wins, and of repeated keys the last one counts.
//   - Integers must be JSON integers that fit the field; a value of the wrong JSON type, or a
//     byte string that is not base64, fails the whole document.
//   - Of a Peers array the first 256 elements are read and must each be a Peer object or null
//     (absent); a shorter array leaves the remaining entries absent; elements after the 256th
//     are skipped without being looked at (they must only be valid JSON).
lib::Result<Peer> DecodePeer(std::string_view doc);
lib::Result<NetworkState> DecodeNetworkState(std::string_view doc);
lib::Result<PeerInitArgs> DecodePeerInitArgs(std::string_view doc);
// DecodeFirstPeerInitArgs reads the first document of doc and leaves what follows it unread,
// as the hub reads a registration's body.
lib::Result<PeerInitArgs> DecodeFirstPeerInitArgs(std::string_view doc);
lib::Result<PeerInitResp> DecodePeerInitResp(std::string_view doc);

}  // namespace m
