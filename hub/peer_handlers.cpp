// The node endpoints: registration of a node's keys, the state of its network and the node's
// link reports.
#include "hub/app.hpp"

#include <algorithm>

#include "hub/errors.hpp"
#include "lib/base/log.hpp"

namespace hub {

// nodeKeySize is the length of both public keys of a node (Curve25519 and Ed25519).
inline constexpr std::size_t nodeKeySize = 32;

lib::Error App::_peerInit(db::Peer& p, webutil::ResponseWriter& w, webutil::Request& r) {
  lib::Result<m::PeerInitArgs> args = m::DecodeFirstPeerInitArgs(r.body);
  if (!args.ok()) return args.error();
  // Every node of the network takes these keys for its link to this peer; keys of another
  // length would only break those links, so they are refused before anything is stored.
  if (args->EncPubKey.size() != nodeKeySize || args->PubSignKey.size() != nodeKeySize) {
    return ErrInvalidPublicKey;
  }
  lib::Result<db::Network> n = api->Network_Get(p.NetworkID);
  if (!n.ok()) return n.error();
  // p holds the keys as the request found them. The same node registering again after a
  // restart sends the keys it has; other keys come from another node, or from one that lost
  // its configuration.
  const bool keysReplaced =
      !p.PubKey.empty() && (!std::ranges::equal(p.PubKey, args->EncPubKey) ||
                            !std::ranges::equal(p.PubSignKey, args->PubSignKey));
  if (lib::Error err = api->Peer_Init(p, *args)) return err;
  if (std::optional<keyReuse> reuse =
          presence.Registered(peerKey{p.NetworkID, p.PeerIP}, r.remoteAddr, keysReplaced)) {
    // Two hosts that start with one API key cut each other off in turn; only this line and
    // the peer's page tell the administrator why.
    lib::Logf(
        "Warning: peer {} ({}) of network {} registered new keys from {} while its node was "
        "online from {}: another host may be using its API key",
        p.Name, p.PeerIP, n->Name, reuse->By, reuse->From);
  }

  // Taken after the update, so the reply already holds this peer with its new keys.
  peersArrayResult peers = peersArray(p.NetworkID);
  if (peers.err) return peers.err;
  m::PeerInitResp resp{.PeerIP = p.PeerIP, .Network = m::Bytes(n->Network)};
  resp.NetworkState.Peers = std::move(peers.Peers);
  sendJSON(w, m::EncodeJSON(resp));
  return {};
}

lib::Error App::_peerFetchState(db::Peer& p, webutil::ResponseWriter& w, webutil::Request&) {
  // The count is taken before the rows are read: a write that ends while they are read gives
  // a later count, so the next poll reads the rows again.
  const std::uint64_t writes = api->PeerWrites();
  std::shared_ptr<const std::string> doc = states.Get(p.NetworkID, writes);
  if (!doc) {
    peersArrayResult peers = peersArray(p.NetworkID);
    if (peers.err) return peers.err;
    m::NetworkState state;
    state.Peers = std::move(peers.Peers);
    doc = std::make_shared<const std::string>(m::EncodeJSON(state));
    states.Put(p.NetworkID, writes, doc);
  }
  sendJSON(w, *doc);
  return {};
}

lib::Error App::_peerReport(db::Peer& p, webutil::ResponseWriter& w, webutil::Request& r) {
  // The bytes a report may name are those of the reporter's own network: a node never learns,
  // nor can it fill, the rows of another.
  lib::Result<std::vector<db::Peer>> rows = api->Peer_List(p.NetworkID);
  if (!rows.ok()) return rows.error();
  std::array<bool, 256> inNetwork{};
  for (const db::Peer& row : *rows) inNetwork[row.PeerIP] = true;
  lib::Result<linkReport> report = parseLinkReport(r.body, p.PeerIP, inNetwork);
  if (!report.ok()) {
    webutil::PlainError(w, report.error().Text(), 400);
    return {};
  }
  report->ReceivedAt = clock.UnixSeconds();
  reports.Put(p.NetworkID, p.PeerIP, std::move(*report));
  w.WriteHeader(204);
  return {};
}

peersArrayResult App::peersArray(std::int64_t networkID) {
  peersArrayResult out;
  lib::Result<std::vector<db::Peer>> rows = api->Peer_List(networkID);
  if (!rows.ok()) {
    out.err = rows.error();
    return out;
  }
  for (db::Peer& row : *rows) {
    if (row.PubKey.empty()) continue;  // not registered yet
    out.Peers[row.PeerIP] = std::make_shared<const m::Peer>(m::Peer{
        .PeerIP = row.PeerIP,
        .Version = row.Version,
        .Name = std::move(row.Name),
        .PublicIP = m::Bytes(std::move(row.PublicIP)),
        .Port = row.Port,
        .Relay = row.Relay,
        .PubKey = m::Bytes(std::move(row.PubKey)),
        .PubSignKey = m::Bytes(std::move(row.PubSignKey)),
    });
  }
  return out;
}

}  // namespace hub
