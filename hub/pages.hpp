// The data records of the administration pages, in the form the templates read: JSON objects
// whose keys are the row fields' names, byte strings as binary values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hub/api/db/network.hpp"
#include "hub/api/db/peer.hpp"
#include "hub/api/db/session.hpp"
#include "hub/presence.hpp"
#include "lib/template/template.hpp"

namespace hub {

// sessionValue: {SessionID, CSRF, SignedIn, CreatedAt, LastSeenAt}.
tmpl::Value sessionValue(const db::Session& s);
// networkValue: {NetworkID, Name, Network (binary, 4 bytes)}.
tmpl::Value networkValue(const db::Network& n);
// peerValue: {NetworkID, PeerIP, Version, APIKey, Name, PublicIP, Port, Relay, PubKey,
// PubSignKey}, the byte strings binary (an empty PublicIP for none).
tmpl::Value peerValue(const db::Peer& p);

// The page records.
// {Session}: sign-in, sign-out, network create and password pages.
tmpl::Value sessionPage(const db::Session& s);
// {Session, Networks}: the network list.
tmpl::Value networkListPage(const db::Session& s, const std::vector<db::Network>& networks);
// {Session, Network, Peers}: a network's view and delete pages.
tmpl::Value networkPage(const db::Session& s, const db::Network& n,
                        const std::vector<db::Peer>& peers);
// {Session, Network}: the new-peer page.
tmpl::Value peerCreatePage(const db::Session& s, const db::Network& n);
// {Session, Network, Peer}: a peer's view, edit and delete pages.
tmpl::Value peerPage(const db::Session& s, const db::Network& n, const db::Peer& p);

// Ago prints the seconds since a moment for a page: "12 s ago", "5 min ago", "3 h ago",
// "2 d ago" (each unit from twice the next smaller one on; a moment in the future is "0 s ago").
std::string Ago(std::int64_t seconds);
// UTCTime prints Unix seconds as "2026-12-21 19:25:49 UTC".
std::string UTCTime(std::int64_t unixSeconds);

// presenceValue is what the pages show of a peer's node, given its presence record (if any),
// whether that shows it online, and now (Unix seconds):
//   {State: "online" | "offline" | "never" (no keys and never seen or registered),
//    Status: "online" | "offline" | "never registered",
//    LastSeen: "12 s ago" | "never", SeenFrom, Version ("" when unknown),
//    Held: "yes" | "no" (whether the hub holds a poll of the node now),
//    Keys: "registered" | "not registered",
//    Registered: "2026-12-21 19:25:49 UTC (12 s ago)" | "" (no record of one), RegisteredFrom,
//    KeyReuse: null | {At: UTCTime (Ago), From, By}}.
tmpl::Value presenceValue(const db::Peer& p, const std::optional<presenceRecord>& r, bool online,
                          std::int64_t now);

}  // namespace hub
