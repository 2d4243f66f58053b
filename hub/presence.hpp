// presenceTable: what the hub knows of each peer's node from its requests (last request, its
// address and the node's version, held polls, last registration), kept in memory so that a
// poll costs a lock and a map update, never a database write. The node wrapper and the node
// endpoints write it; the network and peer pages read it; the App saves it every few minutes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hub/api/db/presence.hpp"
#include "lib/base/clock.hpp"

namespace hub {

// onlineWithin: a peer whose node made a request this many seconds ago or less is online; it is
// two periods of the node's poll (64 s), so one lost poll does not make it look gone.
inline constexpr std::int64_t onlineWithin = 128;
// maxNodeVersionSize bounds the version text kept from a User-Agent, in bytes.
inline constexpr std::size_t maxNodeVersionSize = 32;

// NodeVersion returns the version that a node's User-Agent names ("zarn/0.1.0" and
// "zarn/0.1.0 (linux)" give "0.1.0"): the text after "zarn/" up to the first space, at most
// maxNodeVersionSize bytes of it, with each byte that is not printable ASCII as '?'. Empty when
// the agent is not a node's.
std::string NodeVersion(std::string_view userAgent);

// AddrHost returns the host part of a client address ("198.51.100.2:5000" gives "198.51.100.2",
// "[2001:db8::1]:5000" gives "2001:db8::1", an IPv4-mapped IPv6 address its IPv4 form). Of
// text that does not parse, the part before a port ("host:5000", "[host]:5000") is returned,
// else the whole text.
std::string AddrHost(std::string_view remoteAddr);

// peerKey names a peer row.
struct peerKey {
  std::int64_t NetworkID = 0;
  std::uint8_t PeerIP = 0;
  friend auto operator<=>(const peerKey&, const peerKey&) = default;
};

// keyReuse is a registration that replaced the keys of a node that was online from another
// address: when, the address the node had been seen from, and the address that registered.
struct keyReuse {
  std::int64_t At = 0;
  std::string From{};
  std::string By{};
};

// presenceRecord is a copy of one peer's record, as the pages read it.
struct presenceRecord {
  db::Presence saved{};  // the fields that are saved (NetworkID and PeerIP are the key's)
  int heldPolls = 0;     // polls of this peer that the hub holds now
};

// presenceTable holds one record per peer row that has been seen. Every method is safe from any
// thread; one mutex guards the map. Times are the clock's Unix seconds.
class presenceTable {
 public:
  explicit presenceTable(const lib::Clock& c) : clock(c) {}
  presenceTable(const presenceTable&) = delete;
  presenceTable& operator=(const presenceTable&) = delete;

  // Seen records an authenticated request of the peer's node: now, the client address
  // (remoteAddr as the server gives it) and the version of its User-Agent. Call it for every
  // node request, before its handler runs.
  void Seen(peerKey k, std::string_view remoteAddr, std::string_view userAgent);
  // HoldStarted and HoldEnded bracket a poll that the hub holds open; a peer with a held poll is
  // online. A HoldEnded without its HoldStarted (the record was removed between) is ignored.
  void HoldStarted(peerKey k);
  void HoldEnded(peerKey k);
  // Registered records a successful registration from remoteAddr (after Seen for the same
  // request). keysReplaced tells that it replaced keys that were set and differed. When it did,
  // and the peer had been seen within onlineWithin seconds from another address, the record
  // keeps that as its latest key reuse, which is also returned.
  std::optional<keyReuse> Registered(peerKey k, std::string_view remoteAddr, bool keysReplaced);

  // Get returns the peer's record, or nothing when it has none.
  std::optional<presenceRecord> Get(peerKey k) const;
  // Network returns the records of the network's peers, by address byte.
  std::map<std::uint8_t, presenceRecord> Network(std::int64_t networkID) const;
  // Online tells whether a record shows its node online now.
  bool Online(const presenceRecord& r) const;

  // Remove drops the peer's record (the peer was deleted); RemoveNetwork drops the network's.
  void Remove(peerKey k);
  void RemoveNetwork(std::int64_t networkID);

  // Load puts saved records in place, as at start-up; a record already in memory stays.
  void Load(const std::vector<db::Presence>& rows);
  // Changed returns a copy of every record that changed since the last call, for saving. A
  // caller whose save failed passes them back to Unsaved, so the next call returns them again.
  std::vector<db::Presence> Changed();
  void Unsaved(const std::vector<db::Presence>& rows);

  // Size is the number of records.
  std::size_t Size() const;

 private:
  struct record {
    db::Presence saved;
    int heldPolls = 0;
    // seenFromRaw is the host text as the request gave it, compared before anything is parsed,
    // so that a poll from the address of the last one costs no parse.
    std::string seenFromRaw;
    // The last request from an address other than SeenFrom: what a registration from a new
    // address is checked against.
    std::int64_t otherSeenAt = 0;
    std::string otherSeenFrom;
    bool changed = false;
  };
  struct keyHash {
    std::size_t operator()(const peerKey& k) const {
      return std::hash<std::int64_t>()(k.NetworkID) * 31 + k.PeerIP;
    }
  };

  static presenceRecord copyOf(const record& r);

  const lib::Clock& clock;
  mutable std::mutex mu;
  std::unordered_map<peerKey, record, keyHash> records;  // guarded by mu
};

}  // namespace hub
