// The data records of the administration pages, in the form the templates read: JSON objects
// whose keys are the row fields' names, byte strings as binary values.
#pragma once

#include <vector>

#include "hub/api/db/network.hpp"
#include "hub/api/db/peer.hpp"
#include "hub/api/db/session.hpp"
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

}  // namespace hub
