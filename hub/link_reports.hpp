// Link reports: what each node last told the hub about its links (POST /peer/report/), kept in
// memory only, one report per peer row, and the link matrix of the network page made from them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hub/api/db/peer.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/error.hpp"
#include "lib/template/template.hpp"

namespace hub {

// maxLinkReportBytes bounds one report's body. A node of a full network reports 253 links of
// about 180 bytes each with their counters (at most about 100 without them, which a node drops
// from a report that would not fit): 16 KiB would refuse every such node. It stays below the
// server's body limit, so that an oversized report is answered here, with its reason.
inline constexpr std::size_t maxLinkReportBytes = 60 * 1024;

// linkEntry is one link as its node reported it.
struct linkEntry {
  std::uint8_t IP = 0;
  bool Up = false;
  bool Direct = false;                // only while Up
  std::optional<std::uint8_t> Via{};  // the relay's byte; only while Up and relayed
  std::string Address{};              // the direct address as sent; only while Up and direct
  std::optional<std::int64_t> LastReceivedS{};
  std::uint64_t TxBytes = 0;
  std::uint64_t TxPackets = 0;
  std::uint64_t RxBytes = 0;
  std::uint64_t RxPackets = 0;

  bool operator==(const linkEntry&) const = default;
};

// linkReport is one node's report: its links in byte order, and when the hub took it (Unix
// seconds).
struct linkReport {
  std::int64_t ReceivedAt = 0;
  std::vector<linkEntry> Links{};
};

// parseLinkReport reads a report body of the peer reporter. inNetwork[b] tells whether the
// reporter's network has a peer row at byte b. Every failure is an error whose text the node
// gets back with a 400: a body over maxLinkReportBytes, one that is not the report's JSON form,
// a byte that is 0, 255, the reporter's own or has no peer row, and a byte listed twice.
lib::Result<linkReport> parseLinkReport(std::string_view body, std::uint8_t reporter,
                                        const std::array<bool, 256>& inNetwork);

// linkReports keeps the latest report of every peer that sent one. Its lock guards the map; the
// reports themselves are immutable once stored. Bounded by the peer rows: a peer's report goes
// when the peer is deleted, a network's when the network is, and each is at most
// maxLinkReportBytes of input.
class linkReports {
 public:
  // Put stores r as the latest report of peer ip of the network.
  void Put(std::int64_t networkID, std::uint8_t ip, linkReport r);
  // Network returns the network's reports by reporter byte (null: none).
  std::array<std::shared_ptr<const linkReport>, 256> Network(std::int64_t networkID) const;
  // ForgetPeer and ForgetNetwork drop the reports of a deleted peer or network.
  void ForgetPeer(std::int64_t networkID, std::uint8_t ip);
  void ForgetNetwork(std::int64_t networkID);

 private:
  mutable std::mutex mu;
  std::unordered_map<std::int64_t, std::array<std::shared_ptr<const linkReport>, 256>> byNetwork;
};

// linkMatrixValue is the network page's matrix, from the network's peer rows and reports, as
// the template reads it:
//   {"Columns": [{"PeerIP", "Name"}...],  one per peer row
//    "Rows": [{"PeerIP", "Name", "Age", "Cells": [{"Text", "Class", "Title"}...]}...]}
// one row per peer row that has a report. A cell is that row's node's view of the column's
// peer: "D" direct, "R<via>" relayed (plain "R" when the relay is unknown), "X" down, "-" not
// in the report, "" for the node itself; with "!" added, and the class "disagree", where the
// column's own report sees the row's peer otherwise (up against down, direct against relayed).
// Titles say who sees whom how, and how old the report is ("12 s ago").
tmpl::Value linkMatrixValue(const std::vector<db::Peer>& peers,
                            const std::array<std::shared_ptr<const linkReport>, 256>& reports,
                            std::int64_t nowUnix);

}  // namespace hub
