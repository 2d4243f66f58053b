// Page records for the templates.
#include "hub/pages.hpp"

namespace hub {
namespace {

tmpl::Value binary(const std::vector<std::uint8_t>& b) { return tmpl::Value::binary(b); }

}  // namespace

tmpl::Value sessionValue(const db::Session& s) {
  return {{"SessionID", s.SessionID},
          {"CSRF", s.CSRF},
          {"SignedIn", s.SignedIn},
          {"CreatedAt", s.CreatedAt},
          {"LastSeenAt", s.LastSeenAt}};
}

tmpl::Value networkValue(const db::Network& n) {
  return {{"NetworkID", n.NetworkID}, {"Name", n.Name}, {"Network", binary(n.Network)}};
}

tmpl::Value peerValue(const db::Peer& p) {
  return {{"NetworkID", p.NetworkID},
          {"PeerIP", p.PeerIP},
          {"Version", p.Version},
          {"APIKey", p.APIKey},
          {"Name", p.Name},
          {"PublicIP", binary(p.PublicIP)},
          {"Port", p.Port},
          {"Relay", p.Relay},
          {"PubKey", binary(p.PubKey)},
          {"PubSignKey", binary(p.PubSignKey)}};
}

tmpl::Value sessionPage(const db::Session& s) { return {{"Session", sessionValue(s)}}; }

tmpl::Value networkListPage(const db::Session& s, const std::vector<db::Network>& networks) {
  tmpl::Value list = tmpl::Value::array();
  for (const db::Network& n : networks) list.push_back(networkValue(n));
  return {{"Session", sessionValue(s)}, {"Networks", std::move(list)}};
}

tmpl::Value networkPage(const db::Session& s, const db::Network& n,
                        const std::vector<db::Peer>& peers) {
  tmpl::Value list = tmpl::Value::array();
  for (const db::Peer& p : peers) list.push_back(peerValue(p));
  return {{"Session", sessionValue(s)}, {"Network", networkValue(n)}, {"Peers", std::move(list)}};
}

tmpl::Value peerCreatePage(const db::Session& s, const db::Network& n) {
  return {{"Session", sessionValue(s)}, {"Network", networkValue(n)}};
}

tmpl::Value peerPage(const db::Session& s, const db::Network& n, const db::Peer& p) {
  return {{"Session", sessionValue(s)}, {"Network", networkValue(n)}, {"Peer", peerValue(p)}};
}

}  // namespace hub
