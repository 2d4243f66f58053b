// Page records for the templates.
#include "hub/pages.hpp"

#include <ctime>

#include <fmt/format.h>

namespace hub {
namespace {

// Turns database rows into the JSON objects the templates read, in two layers: row functions build
// one record each, and page functions nest those records under keys such as Session and Network,
// with lists as arrays. Byte strings go through this helper on the way. Presence is handled apart,
// as finished display text whose times come from Ago and UTCTime. Nothing here keeps state, and
// the current time is an argument.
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
  // Starting from an array keeps Networks a list even when there are no networks.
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

std::string Ago(std::int64_t seconds) {
  // A moment ahead of the clock, as after the clock steps back, counts as now.
  if (seconds < 0) seconds = 0;
  // Units change at twice their size and division rounds down: 119 gives "119 s ago", 179 gives "2
  // min ago", 7200 gives "2 h ago".
  if (seconds < 120) return fmt::format("{} s ago", seconds);
  if (seconds < 2 * 3600) return fmt::format("{} min ago", seconds / 60);
  if (seconds < 2 * 86400) return fmt::format("{} h ago", seconds / 3600);
  return fmt::format("{} d ago", seconds / 86400);
}

std::string UTCTime(std::int64_t unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // gmtime_r fails when the year does not fit its field; the raw number is printed then.
  if (::gmtime_r(&t, &tm) == nullptr) return fmt::format("{} s since 1970", unixSeconds);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d} UTC", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

tmpl::Value presenceValue(const db::Peer& p, const std::optional<presenceRecord>& r, bool online,
                          std::int64_t now) {
  // Stands in for a missing record, so the reads below need no check; it must live as long as d,
  // which may refer to it.
  const db::Presence none;
  const db::Presence& d = r ? r->saved : none;
  // Taken from the peer row, not the presence record: a peer with keys but no record is "offline",
  // not "never".
  const bool registered = !p.PubKey.empty();
  std::string state = "offline", status = "offline";
  if (online) {
    state = status = "online";
  } else if (!registered && d.LastSeenAt == 0 && d.RegisteredAt == 0) {
    state = "never";
    status = "never registered";
  }
  // Callers test for 0 first, since 0 means no such time and would print as a date in 1970.
  auto stamp = [now](std::int64_t t) { return UTCTime(t) + " (" + Ago(now - t) + ")"; };
  tmpl::Value reuse = nullptr;
  if (d.ReplacedAt != 0) {
    reuse = {{"At", stamp(d.ReplacedAt)}, {"From", d.ReplacedFrom}, {"By", d.ReplacedBy}};
  }
  // Held tests r itself because heldPolls belongs to the record, not to the saved part in d.
  return {{"State", state},
          {"Status", status},
          {"LastSeen", d.LastSeenAt != 0 ? Ago(now - d.LastSeenAt) : "never"},
          {"SeenFrom", d.SeenFrom},
          {"Version", d.NodeVersion},
          {"Held", r && r->heldPolls > 0 ? "yes" : "no"},
          {"Keys", registered ? "registered" : "not registered"},
          {"Registered", d.RegisteredAt != 0 ? stamp(d.RegisteredAt) : ""},
          {"RegisteredFrom", d.RegisteredFrom},
          {"KeyReuse", std::move(reuse)}};
}

}  // namespace hub
