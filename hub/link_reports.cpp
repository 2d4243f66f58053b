/*
 * Turns the link reports that nodes send into the administrator's matrix of who reaches whom.
 * parseLinkReport checks a JSON body against the network's peers and gives links sorted by address
 * byte; linkReports keeps one report per peer and network behind a mutex; linkMatrixValue joins a
 * snapshot of those reports with the peer list into template data. Parsing leaves ReceivedAt unset
 * although the matrix computes ages from it, and Put stores the report as const, so the time has
 * to be filled in between the two.
 */
#include "hub/link_reports.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "hub/pages.hpp"
#include "lib/base/addr_port.hpp"

namespace hub {

// ---- Parsing ----------------------------------------------------------------------------------

namespace {

using json = nlohmann::json;

// linkReader reads the members of one link and keeps the first problem, named by the link's
// place and the member.
struct linkReader {
  // A reference into the parsed document, so a reader must not outlive it.
  const json& o;
  std::size_t index;
  lib::Error err;

  // Null means that the member is absent. A member whose value is JSON null is still found, so
  // callers that allow null test for it themselves.
  const json* find(const char* name) const {
    auto it = o.find(name);
    return it == o.end() ? nullptr : &*it;
  }
  void fail(const char* name, std::string_view problem) {
    // Later problems are dropped, so the error names the first one met, such as "malformed report:
    // links[2].up: not a boolean".
    if (!err) err = lib::Errorf("malformed report: links[{}].{}: {}", index, name, problem);
  }
  void count(const char* name, std::uint64_t& out) {
    const json* v = find(name);
    // An absent counter keeps its default. Negative numbers, fractions and JSON null are refused,
    // unlike the optional members below, where null counts as absent.
    if (v == nullptr) return;
    if (!v->is_number_unsigned()) return fail(name, "not a count");
    out = v->get<std::uint64_t>();
  }
};

}  // namespace

// A report is taken whole or not at all: one bad link refuses it, so no partly read report can
// reach the store. inNetwork is indexed by address byte and tells which peers exist.
lib::Result<linkReport> parseLinkReport(std::string_view body, std::uint8_t reporter,
                                        const std::array<bool, 256>& inNetwork) {
  // Checked before parsing, so that an oversized body costs no parse.
  if (body.size() > maxLinkReportBytes) {
    return lib::Errorf("report too large: {} bytes, at most {}", body.size(), maxLinkReportBytes);
  }
  // The false turns exceptions off; a syntax error gives a discarded value instead.
  const json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return lib::Error::New("malformed report: not a JSON document");
  if (!doc.is_object()) return lib::Error::New("malformed report: not an object");
  auto links = doc.find("links");
  if (links == doc.end() || !links->is_array()) {
    return lib::Error::New("malformed report: no list of links");
  }

  linkReport out;
  std::array<bool, 256> seen{};
  for (std::size_t i = 0; i < links->size(); ++i) {
    const json& o = (*links)[i];
    if (!o.is_object()) return lib::Errorf("malformed report: links[{}]: not an object", i);
    linkReader r{o, i, {}};
    linkEntry e;

    const json* ip = r.find("ip");
    // The range is tested on the full 64 bits before the cast, since 261 would otherwise wrap to 5
    // and name another peer. The address fails at once, without the reader, because the checks
    // after it use it as an index.
    if (ip == nullptr || !ip->is_number_unsigned() || ip->get<std::uint64_t>() > 255) {
      return lib::Errorf("malformed report: links[{}].ip: not a byte", i);
    }
    e.IP = static_cast<std::uint8_t>(ip->get<std::uint64_t>());
    // 0 and 255 name the network and its broadcast, never a peer.
    if (e.IP == 0 || e.IP == 255 || !inNetwork[e.IP]) {
      return lib::Errorf("peer {} is not in the network", e.IP);
    }
    if (e.IP == reporter) return lib::Errorf("peer {} is the reporting peer", e.IP);
    // A second entry for a peer would make the lookup by address ambiguous once the links are
    // sorted.
    if (seen[e.IP]) return lib::Errorf("peer {} is reported twice", e.IP);
    seen[e.IP] = true;

    const json* up = r.find("up");
    if (up == nullptr || !up->is_boolean()) {
      // From here problems are only noted and reading goes on; the check after the counters
      // returns the first of them.
      r.fail("up", "not a boolean");
    } else {
      e.Up = up->get<bool>();
    }
    // A link that is down needs no path, and one sent with it is not looked at.
    if (e.Up) {
      const json* path = r.find("path");
      if (path == nullptr || !path->is_string() || (*path != "direct" && *path != "relayed")) {
        r.fail("path", "not \"direct\" or \"relayed\"");
      } else {
        e.Direct = *path == "direct";
      }
    }
    if (const json* a = r.find("address"); a != nullptr && !a->is_null()) {
      // The address is checked on any link that has one, but kept just for a direct link that is
      // up; otherwise a valid address is dropped without an error.
      if (!a->is_string() || !lib::AddrPort::Parse(a->get_ref<const std::string&>())) {
        r.fail("address", "not an address and port");
      } else if (e.Up && e.Direct) {
        e.Address = a->get<std::string>();
      }
    }
    if (const json* v = r.find("via"); v != nullptr && !v->is_null()) {
      if (!v->is_number_unsigned() || v->get<std::uint64_t>() > 255) {
        r.fail("via", "not a byte");
      } else if (const auto via = static_cast<std::uint8_t>(v->get<std::uint64_t>());
                 via == 0 || via == 255 || !inNetwork[via]) {
        // A problem noted earlier in this link goes first, so that the error stays the first one
        // met.
        if (r.err) return r.err;
        return lib::Errorf("relay {} is not in the network", via);
      } else if (e.Up && !e.Direct) {
        e.Via = via;
      }
    }
    if (const json* s = r.find("last_received_s"); s != nullptr && !s->is_null()) {
      // The bound keeps the cast to a signed number from turning negative.
      if (!s->is_number_unsigned() || s->get<std::uint64_t>() > INT64_MAX) {
        r.fail("last_received_s", "not a count");
      } else {
        e.LastReceivedS = static_cast<std::int64_t>(s->get<std::uint64_t>());
      }
    }
    r.count("tx_bytes", e.TxBytes);
    r.count("tx_packets", e.TxPackets);
    r.count("rx_bytes", e.RxBytes);
    r.count("rx_packets", e.RxPackets);
    if (r.err) return r.err;
    out.Links.push_back(std::move(e));
  }
  // entryFor searches by halving, which works only on links in ascending order of IP.
  std::sort(out.Links.begin(), out.Links.end(),
            [](const linkEntry& a, const linkEntry& b) { return a.IP < b.IP; });
  return out;
}

// ---- The store --------------------------------------------------------------------------------

void linkReports::Put(std::int64_t networkID, std::uint8_t ip, linkReport r) {
  // The report is moved to the heap before the lock is taken, to keep the lock short. Replacing
  // the pointer leaves an older report alive for readers that still hold it.
  auto stored = std::make_shared<const linkReport>(std::move(r));
  std::lock_guard l(mu);
  byNetwork[networkID][ip] = std::move(stored);
}

std::array<std::shared_ptr<const linkReport>, 256> linkReports::Network(
    std::int64_t networkID) const {
  // The caller gets a copy of the 256 pointers and can render from it without the lock. A network
  // without reports gives null pointers throughout.
  std::lock_guard l(mu);
  auto it = byNetwork.find(networkID);
  return it == byNetwork.end() ? std::array<std::shared_ptr<const linkReport>, 256>{} : it->second;
}

void linkReports::ForgetPeer(std::int64_t networkID, std::uint8_t ip) {
  std::lock_guard l(mu);
  // Looked up with find because operator[] would create an entry for an unknown network. Just the
  // peer's own report goes; what others reported about it stays, and the matrix shows it no more
  // once the peer is off the list.
  auto it = byNetwork.find(networkID);
  if (it != byNetwork.end()) it->second[ip].reset();
}

void linkReports::ForgetNetwork(std::int64_t networkID) {
  std::lock_guard l(mu);
  byNetwork.erase(networkID);
}

// ---- The matrix -------------------------------------------------------------------------------

namespace {

const linkEntry* entryFor(const linkReport* r, std::uint8_t ip) {
  // Accepts null, so that callers can pass the slot of a peer that has not reported.
  if (r == nullptr) return nullptr;
  auto it = std::lower_bound(r->Links.begin(), r->Links.end(), ip,
                             [](const linkEntry& e, std::uint8_t b) { return e.IP < b; });
  return it != r->Links.end() && it->IP == ip ? &*it : nullptr;
}

// kindOf is what two ends must agree on: down, direct or relayed (through whichever relay:
// each end may have its own).
char kindOf(const linkEntry& e) { return !e.Up ? 'X' : e.Direct ? 'D' : 'R'; }

}  // namespace

// Rows are the reporting peers and columns the peers they report on, both in order of PeerIP, so
// the cells of a row line up with the columns.
tmpl::Value linkMatrixValue(const std::vector<db::Peer>& peers,
                            const std::array<std::shared_ptr<const linkReport>, 256>& reports,
                            std::int64_t nowUnix) {
  // Pointers into the caller's vector are sorted, which copies no peer and leaves the caller's
  // order alone.
  std::vector<const db::Peer*> sorted;
  for (const db::Peer& p : peers) sorted.push_back(&p);
  std::sort(sorted.begin(), sorted.end(),
            [](const db::Peer* a, const db::Peer* b) { return a->PeerIP < b->PeerIP; });

  tmpl::Value columns = tmpl::Value::array();
  for (const db::Peer* p : sorted) columns.push_back({{"PeerIP", p->PeerIP}, {"Name", p->Name}});

  tmpl::Value rows = tmpl::Value::array();
  for (const db::Peer* from : sorted) {
    const linkReport* r = reports[from->PeerIP].get();
    // A peer without a report keeps its column but gets no row, so there can be fewer rows than
    // columns.
    if (r == nullptr) continue;
    const std::string age = Ago(nowUnix - r->ReceivedAt);
    tmpl::Value cells = tmpl::Value::array();
    for (const db::Peer* to : sorted) {
      if (to->PeerIP == from->PeerIP) {
        cells.push_back({{"Text", ""}, {"Class", "self"}, {"Title", from->Name}});
        continue;
      }
      const std::string pair =
          fmt::format("{} ({}) to {} ({})", from->Name, from->PeerIP, to->Name, to->PeerIP);
      const linkEntry* e = entryFor(r, to->PeerIP);
      // The report does not mention this peer, which is shown apart from a link reported as down.
      if (e == nullptr) {
        cells.push_back(
            {{"Text", "-"}, {"Class", "none"}, {"Title", pair + ": not in the report, " + age}});
        continue;
      }
      const char kind = kindOf(*e);
      std::string text(1, kind);
      std::string cls = kind == 'X' ? "down" : kind == 'D' ? "direct" : "relayed";
      std::string what = !e->Up      ? "down"
                         : e->Direct ? "direct" + (e->Address.empty() ? "" : " " + e->Address)
                                     : "relayed";
      if (e->Up && !e->Direct && e->Via) {
        // A link relayed through peer 7 reads "R7"; without a known relay it stays "R".
        text += std::to_string(*e->Via);
        what += fmt::format(" via {}", *e->Via);
      }
      // LastReceivedS is already an age in seconds, so it goes to Ago without subtracting it from
      // the clock. A value of 0 is still set and is shown.
      if (e->LastReceivedS) what += fmt::format(", last packet {}", Ago(*e->LastReceivedS));
      // The mirror cell is the other end's view of this pair.
      const linkEntry* back = entryFor(reports[to->PeerIP].get(), from->PeerIP);
      // A missing report or entry at the other end is no disagreement. If one end says direct and
      // the other relayed, both cells get the "!", since each is compared with its mirror; two
      // ends that use different relays agree.
      if (back != nullptr && kindOf(*back) != kindOf(*e)) {
        text += "!";
        cls += " disagree";
        what += "; the other end disagrees";
      }
      cells.push_back({{"Text", text}, {"Class", cls}, {"Title", pair + ": " + what + ", " + age}});
    }
    rows.push_back({{"PeerIP", from->PeerIP},
                    {"Name", from->Name},
                    {"Age", age},
                    {"Cells", std::move(cells)}});
  }
  return {{"Columns", std::move(columns)}, {"Rows", std::move(rows)}};
}

}  // namespace hub
