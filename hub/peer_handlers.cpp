// The node endpoints: registration of a node's keys, the state of its network and the node's
// link reports.
#include "hub/app.hpp"

#include <algorithm>

#include "hub/errors.hpp"
#include "lib/base/log.hpp"
#include "lib/base/strings.hpp"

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

lib::Error App::_peerFetchState(db::Peer& p, webutil::ResponseWriter& w, webutil::Request& r) {
  stateDocResult cur = networkStateDoc(p.NetworkID);
  if (cur.err) return cur.err;
  // A node without the current state (or an older node, which sends no tag) gets it at once.
  std::string ifNoneMatch;
  for (const std::string& v : r.header.Values("If-None-Match")) {
    ifNoneMatch += (ifNoneMatch.empty() ? "" : ",") + v;
  }
  if (ifNoneMatch.empty() || !ETagMatches(ifNoneMatch, cur.doc->etag)) {
    sendState(w, cur.doc);
    return {};
  }
  // The node has it: held until the state changes, if the node asks to wait.
  const auto hold = std::min<std::chrono::milliseconds>(PreferWait(r.header), pollHoldLimit.load());
  std::shared_ptr<webutil::Deferred> d;
  if (hold.count() > 0) d = w.Defer();
  if (!d) {
    sendNotModified(w, cur.doc->etag);
    return {};
  }
  holdPoll(std::move(d), p, cur.doc->etag, cur.writes, hold);
  return {};
}

App::stateDocResult App::networkStateDoc(std::int64_t networkID) {
  stateDocResult out;
  // The count is taken before the rows are read: a write that ends while they are read gives
  // a later count, so the next poll reads the rows again.
  out.writes = api->PeerWrites();
  out.doc = states.Get(networkID, out.writes);
  if (out.doc) return out;
  peersArrayResult peers = peersArray(networkID);
  if (peers.err) {
    out.err = peers.err;
    return out;
  }
  m::NetworkState state;
  state.Peers = std::move(peers.Peers);
  out.doc = makeStateDoc(networkID, m::EncodeJSON(state));
  states.Put(networkID, out.writes, out.doc);
  return out;
}

void App::sendState(webutil::ResponseWriter& w, const std::shared_ptr<const stateDoc>& doc) {
  w.Headers().Set("Content-Type", "application/json");
  w.Headers().Set("ETag", doc->etag);
  const std::size_t n = w.WriteShared(std::shared_ptr<const std::string>(doc, &doc->body));
  if (n != doc->body.size()) {
    lib::Logf("Failed to send JSON: wrote {} of {} bytes", n, doc->body.size());
  }
}

void App::sendNotModified(webutil::ResponseWriter& w, std::string_view etag) {
  w.Headers().Set("ETag", etag);
  w.WriteHeader(304);
}

bool ETagMatches(std::string_view ifNoneMatch, std::string_view etag) {
  std::string_view v = lib::TrimHTTPSpace(ifNoneMatch);
  if (v == "*") return true;
  while (!v.empty()) {
    const std::size_t comma = v.find(',');
    std::string_view t = lib::TrimHTTPSpace(v.substr(0, comma));
    if (t.starts_with("W/")) t.remove_prefix(2);
    if (t == etag) return true;
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return false;
}

std::chrono::seconds PreferWait(const webutil::Header& h) {
  for (const std::string& field : h.Values("Prefer")) {
    std::string_view v = field;
    while (!v.empty()) {
      const std::size_t comma = v.find(',');
      std::string_view pref = v.substr(0, comma);
      pref =
          lib::TrimHTTPSpace(pref.substr(0, pref.find(';')));  // its parameters do not matter here
      const std::size_t eq = pref.find('=');
      if (lib::EqualFold(lib::TrimHTTPSpace(pref.substr(0, eq)), "wait")) {
        std::string_view n =
            eq == std::string_view::npos ? "" : lib::TrimHTTPSpace(pref.substr(eq + 1));
        if (n.size() >= 2 && n.front() == '"' && n.back() == '"') n = n.substr(1, n.size() - 2);
        if (n.empty()) return std::chrono::seconds(0);
        std::int64_t secs = 0;
        for (char c : n) {
          if (c < '0' || c > '9') return std::chrono::seconds(0);
          secs = std::min<std::int64_t>(secs * 10 + (c - '0'), maxPollHold.count());
        }
        return std::chrono::seconds(secs);
      }
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return std::chrono::seconds(0);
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
