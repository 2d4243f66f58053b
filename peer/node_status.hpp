// The node's status file, status.json beside state.json: how each present peer's link stands
// (up or down, direct or relayed, the direct address, when the peer was last heard). A worker
// of the running node rewrites it at most once a second, and only when something changed;
// `zarn -status` reads it and prints it as a table.
//
// The document (times in RFC 3339, UTC, to the second;
// "path" ("direct" or "relayed") only while the link is up, "address" only on an up direct link,
// "via" (the relay's byte) only on an up relayed link while there is a relay, "last_received"
// only once a datagram of the peer got through; "role" is "relay", "public" or "plain";
// "pid_start" is when the writer started, in clock ticks after boot as /proc/PID/stat tells it,
// so that a later process that got the same PID is not taken for the writer; "dropped_ipv6"
// counts the IPv6 packets the node dropped since it started, from peers and from its interface,
// and is left out while both are zero; "last_handshake" is when the link's last handshake
// completed, left out before the first; the four counters are the IP packets and their bytes
// that went through the tunnel for the peer since the node started, and a file of an earlier
// node lacks them, which reads as zero and no handshake; "hub" is the node's connection to the
// hub: "last_poll", when a poll last got an answer (left out before the first), and "held",
// whether a poll that asked the hub to hold it is under way; a status file without it is one of
// an older node):
//   {"network": "office", "local_peer": {"ip": 1, "name": "alpha"},
//    "written_at": "2026-12-21T07:30:05Z", "pid": 4242, "pid_start": 81234,
//    "peers": [{"ip": 2, "name": "beta", "role": "relay", "up": true, "path": "direct",
//               "address": "198.51.100.2:5002", "last_received": "2026-12-21T07:30:04Z",
//               "last_handshake": "2026-12-21T07:30:01Z", "tx_bytes": 1200, "tx_packets": 1,
//               "rx_bytes": 84, "rx_packets": 1}],
//    "dropped_ipv6": {"from_peers": 3, "from_interface": 0},
//    "hub": {"last_poll": "2026-12-21T07:30:01Z", "held": true}}
//
// stopped.json beside it records why the node stopped itself, when it did so for a reason that
// a restart does not cure: {"stopped_at": "2026-12-21T07:31:00Z", "reason": "..."}. The next
// start removes it.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/addr_port.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/error.hpp"
#include "peer/link/globals.hpp"

namespace peer {

// peerStatus is one present peer as its slot last published it.
struct peerStatus {
  std::uint8_t IP = 0;  // the peer's address byte
  std::string Name{};
  std::string Role{};  // "relay", "public" (has a public address) or "plain"
  bool Up = false;
  bool Direct = false;                // meaningful only while Up
  lib::AddrPort Addr{};               // the direct address; only while Up and Direct
  std::optional<std::uint8_t> Via{};  // the relay's byte; only while Up, relayed, and one is known
  std::optional<std::int64_t> LastReceived{};   // Unix seconds; none while never heard
  std::optional<std::int64_t> LastHandshake{};  // Unix seconds; none before the first
  std::uint64_t TxBytes = 0;                    // IP packets and bytes sealed for the peer
  std::uint64_t TxPackets = 0;
  std::uint64_t RxBytes = 0;  // IP packets and bytes of the peer written to the TUN
  std::uint64_t RxPackets = 0;

  bool operator==(const peerStatus&) const = default;
};

// hubPollState is what the hub poller publishes about its exchanges with the hub. The poller
// writes it; the status writer reads it.
struct hubPollState {
  std::atomic<std::int64_t> LastPoll{0};  // Unix seconds of the last answered poll; 0: none yet
  std::atomic<bool> Held{false};          // a poll that asked the hub to hold it is under way
};

// hubStatus is the "hub" part of the document.
struct hubStatus {
  std::optional<std::int64_t> LastPoll{};  // Unix seconds; none before the first answer
  bool Held = false;

  bool operator==(const hubStatus&) const = default;
};

// nodeStatus is the whole document.
struct nodeStatus {
  std::string Network{};
  std::uint8_t LocalPeerIP = 0;
  std::string LocalPeerName{};
  std::int64_t WrittenAt = 0;               // Unix seconds
  std::int64_t PID = 0;                     // the writing node's process
  std::optional<std::uint64_t> PIDStart{};  // its start (processStartTicks); none when unknown
  std::vector<peerStatus> Peers{};          // in byte order
  std::uint64_t DroppedIPv6FromPeers = 0;
  std::uint64_t DroppedIPv6FromInterface = 0;
  std::optional<hubStatus> Hub{};  // none in the files of older nodes

  bool operator==(const nodeStatus&) const = default;
};

// stopRecord is the content of stopped.json.
struct stopRecord {
  std::int64_t StoppedAt = 0;  // Unix seconds
  std::string Reason{};

  bool operator==(const stopRecord&) const = default;
};

// storeStopRecord writes stopped.json (replacing it whole, as every state file); loadStopRecord
// reads it back (an error that Is lib::ErrNotExist when there is none); removeStopRecord
// deletes it, and a missing file is no error.
lib::Error storeStopRecord(std::string_view netName, const stopRecord& r);
lib::Result<stopRecord> loadStopRecord(std::string_view netName);
lib::Error removeStopRecord(std::string_view netName);

// EncodeJSON writes the document above, indented, with a final new line.
std::string EncodeJSON(const nodeStatus& s);
// DecodeNodeStatus reads it back; anything missing or of the wrong type is an error.
lib::Result<nodeStatus> DecodeNodeStatus(std::string_view doc);

// formatUnixTime writes Unix seconds as RFC 3339 UTC ("2026-12-21T07:30:05Z"); parseUnixTime
// reads exactly that form back.
std::string formatUnixTime(std::int64_t t);
std::optional<std::int64_t> parseUnixTime(std::string_view s);

// statusHeartbeat is how often the writer rewrites an unchanged document, so that its
// written_at shows the writer alive; statusFreshFor is how old a document may be and still count
// as fresh.
inline constexpr auto statusHeartbeat = std::chrono::seconds(10);
inline constexpr auto statusFreshFor = std::chrono::seconds(30);

// statusFreshness is what `zarn -status` can tell about a document: its writer has ended, it
// runs but has not written for longer than statusFreshFor, or the table is fresh.
enum class statusFreshness { writerEnded, stale, fresh };
statusFreshness freshnessOf(const nodeStatus& s, std::int64_t nowUnix, bool nodeRunning);

// statusTable is the text `zarn -status` prints: a header line, one line per peer with the
// columns PEER NAME ROLE STATE PATH ADDRESS LAST-RECEIVED (as "3s ago", "never") TX-BYTES
// TX-PACKETS RX-BYTES RX-PACKETS HANDSHAKE (as "3s ago", "never"), "(no peers)" without any, a
// line on the hub connection (when the file has one), and a footer with the network, the local
// peer, when the file was written, and whether the writing node still runs and the table is
// fresh.
std::string statusTable(const nodeStatus& s, std::int64_t nowUnix, bool nodeRunning);

// statusJSON is the document `zarn -status -json` prints: the status file's members, with
// "node_running" and "fresh" after "pid_start", per peer "last_received_s" and
// "last_handshake_s" (whole seconds before nowUnix, never negative) beside the times, and, for
// a node that stopped itself, "stopped" {"stopped_at", "reason"} at the end; indented, with a
// final new line.
std::string statusJSON(const nodeStatus& s, std::int64_t nowUnix, bool nodeRunning,
                       const std::optional<stopRecord>& stopped = std::nullopt);

// stopLine is the line `zarn -status` adds for a node that stopped itself: when and why.
std::string stopLine(const stopRecord& r, std::int64_t nowUnix);

// processStartTicks reads when process pid started, in clock ticks after boot (field 22 of
// /proc/PID/stat); none when there is no such process or its stat cannot be read.
std::optional<std::uint64_t> processStartTicks(std::int64_t pid);

// processRunning reports whether the process with this PID that started at startTicks still
// runs: /proc/PID exists and, when startTicks is known, that process started at that tick. A
// PID that the system handed to a later process after the writer ended does not count.
bool processRunning(std::int64_t pid, std::optional<std::uint64_t> startTicks);

// printStatus reads the network's status.json and prints its table (asJSON: statusJSON) to
// standard output, and below the table the stop line when stopped.json says the node stopped
// itself and no node runs; it returns the exit status: 0 when the writing node runs and the
// table is fresh; 1 when it is not, or the node stopped itself (after printing); or 1 after one
// line on standard error when status.json is missing, unreadable or invalid (the stop line, when
// there is one, still comes first on standard output).
int printStatus(std::string_view netName, bool asJSON = false);

// statusWriter takes the snapshots of all slots and writes status.json when they changed.
class statusWriter {
 public:
  // localName is the local peer's name; path is where the document goes (nodeStatusPath).
  statusWriter(Globals g, std::string network, std::string localPeerName, std::string file,
               std::int64_t processID = ::getpid());

  // Snapshot reads every slot's published snapshot and received count; the last-received time
  // of a peer moves to the clock's wall time when its count moved since the previous call.
  // WrittenAt is left zero.
  nodeStatus Snapshot();
  // Step takes a snapshot and writes it when it differs from the last one written and at least
  // a second has passed since that write (by the clock's monotonic reading), or when
  // statusHeartbeat has passed since that write; a change that comes sooner waits for a later
  // step. It hands every snapshot to the observer, if one is set, written or not. It reports
  // whether it wrote; a failed write is logged once until a write succeeds again, and retried
  // on the next step.
  bool Step();
  // Run steps once a second, forever.
  [[noreturn]] void Run();
  // SetObserver gives a function that Step calls with each snapshot (the link reporter's
  // Offer). Set it before Run; it must not block.
  void SetObserver(std::function<void(const nodeStatus&)> f) { observer = std::move(f); }
  // WatchHub makes every snapshot carry the hub connection that hub publishes (hub outlives
  // the writer); call it before Run.
  void WatchHub(const hubPollState* hub) { hubState = hub; }

 private:
  struct slotSample {
    std::uint64_t received = 0;
    std::optional<std::int64_t> lastReceived;
    // The handshake's monotonic time as last seen, and its wall time, taken once when it moved
    // so that the rounding of two clocks does not change the document between handshakes.
    std::optional<lib::Clock::time_point> handshake;
    std::optional<std::int64_t> handshakeUnix;
  };

  Globals globals;
  std::string netName;
  std::string localName;
  std::string path;
  std::int64_t pid;
  std::optional<std::uint64_t> pidStart;
  std::vector<slotSample> samples;
  std::optional<nodeStatus> lastWritten;  // WrittenAt zero, for comparison
  std::optional<lib::Clock::time_point> lastWriteAt;
  bool failing = false;
  std::function<void(const nodeStatus&)> observer;
  const hubPollState* hubState = nullptr;
};

}  // namespace peer
