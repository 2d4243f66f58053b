/*
 * Checks the status document from both ends: the pure functions that encode, decode, print and
 * judge a nodeStatus built by hand, and the statusWriter that builds one from live slots. The
 * document tests use fixed times, so ages and texts can be compared exactly. The writer tests
 * change slots or deliver datagrams, move the test node's clock, call Step and read the file back
 * through the decoder, because whether Step writes depends on both the change and the time since
 * the last write. The stop record tests run printStatus against a temporary HOME, with the real
 * clock and the real process table.
 */
#include "peer/node_status.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "lib/base/basetest/error_matchers.hpp"
#include "lib/base/basetest/temp_dir.hpp"
#include "lib/base/log.hpp"
#include "lib/base/os.hpp"
#include "peer/link/linktest/local_node.hpp"
#include "peer/state_files.hpp"

namespace peer {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Times in the rows are offsets from this instant, so expected texts can be worked out by hand: t0
// - 3 is 22:13:17Z and prints as "3s ago" when now is t0.
constexpr std::int64_t t0 = 1'700'000'000;  // 2023-11-14T22:13:20Z

// Dereferences the parse result unchecked, so pass only literals that are known to parse.
lib::AddrPort ap(const char* s) { return *lib::AddrPort::Parse(s); }

// cells splits a table line at runs of two or more spaces.
std::vector<std::string> cells(const std::string& line) {
  // A single space does not split, so "relayed via 2" stays one cell, while padding between
  // columns does, since it is at least two spaces wide.
  static const std::regex gap("  +");
  std::vector<std::string> out;
  // Submatch -1 selects the text between the matches instead of the gaps themselves. The iterator
  // points into line, which therefore has to live through the loop.
  for (std::sregex_token_iterator it(line.begin(), line.end(), gap, -1), end; it != end; ++it) {
    out.push_back(*it);
  }
  return out;
}

// Text after the last new line is dropped, so a table whose footer lacked its new line would come
// out one line short and fail the size checks.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  // The search resumes one past each new line, so an empty line gives an empty string and is still
  // counted.
  for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    out.push_back(text.substr(at, nl - at));
  }
  return out;
}

// Leaves PIDStart and Hub unset and the dropped IPv6 counts at zero, so those optional parts are
// absent from the document and the table unless a test sets them.
nodeStatus withPeers(std::vector<peerStatus> peers) {
  return nodeStatus{.Network = "office",
                    .LocalPeerIP = 1,
                    .LocalPeerName = "alpha",
                    .WrittenAt = t0,
                    .PID = 4242,
                    .Peers = std::move(peers)};
}

// Each row is checked three ways: its cells in the table, a fragment of its JSON, and a decode
// that must give back an equal nodeStatus.
TEST(NodeStatus, PeerRowsAndTheirDocument) {
  struct row {
    std::string name;
    peerStatus peer;
    // PEER NAME ROLE STATE PATH ADDRESS LAST-RECEIVED, and the counters and HANDSHAKE where
    // they are not all zero and never
    std::vector<std::string> wantCells;
    // Compared with its exact line breaks and indentation, so a fragment with two neighbouring
    // members also shows that nothing stands between them: "path" directly followed by
    // "last_received" proves that "via" was left out.
    std::string wantJSON;  // part of the document
  };
  // Ages are cut down to one whole unit: 150 seconds is "2m ago", 7200 is "2h ago", three days is
  // "3d ago". A time 30 seconds ahead of now gives "0s ago" and not a negative age. The largest
  // count is 2^64 - 1, which survives the round trip only if counts are read as unsigned 64-bit
  // integers. A name with control bytes must come out escaped in the table, or its new line would
  // split the row.
  const row rows[] = {
      {"never received",
       {.IP = 9, .Name = "web9", .Role = "plain"},
       {"9", "web9", "plain", "down", "-", "-", "never"},
       R"({
      "ip": 9,
      "name": "web9",
      "role": "plain",
      "up": false,
      "tx_bytes": 0,
      "tx_packets": 0,
      "rx_bytes": 0,
      "rx_packets": 0
    })"},
      {"counters and a handshake",
       {.IP = 2,
        .Name = "beta",
        .Role = "relay",
        .Up = true,
        .Direct = true,
        .Addr = ap("198.51.100.2:5002"),
        .LastReceived = t0 - 3,
        .LastHandshake = t0 - 5,
        .TxBytes = 104857600,
        .TxPackets = 87382,
        .RxBytes = 18446744073709551615u,  // the largest count the file holds
        .RxPackets = 1},
       {"2", "beta", "relay", "up", "direct", "198.51.100.2:5002", "3s ago", "104857600", "87382",
        "18446744073709551615", "1", "5s ago"},
       R"("last_received": "2023-11-14T22:13:17Z",
      "last_handshake": "2023-11-14T22:13:15Z",
      "tx_bytes": 104857600,
      "tx_packets": 87382,
      "rx_bytes": 18446744073709551615,
      "rx_packets": 1
    })"},
      {"direct",
       {.IP = 2,
        .Name = "beta",
        .Role = "relay",
        .Up = true,
        .Direct = true,
        .Addr = ap("198.51.100.2:5002"),
        .LastReceived = t0 - 3},
       {"2", "beta", "relay", "up", "direct", "198.51.100.2:5002", "3s ago"},
       R"("path": "direct",
      "address": "198.51.100.2:5002",
      "last_received": "2023-11-14T22:13:17Z")"},
      {"direct over IPv6",
       {.IP = 2,
        .Name = "beta",
        .Role = "public",
        .Up = true,
        .Direct = true,
        .Addr = ap("[2001:db8::2]:5002"),
        .LastReceived = t0 - 150},
       {"2", "beta", "public", "up", "direct", "[2001:db8::2]:5002", "2m ago"},
       R"("address": "[2001:db8::2]:5002")"},
      {"relayed",
       {.IP = 3, .Name = "gamma", .Role = "plain", .Up = true, .Via = 2, .LastReceived = t0},
       {"3", "gamma", "plain", "up", "relayed via 2", "-", "0s ago"},
       R"("path": "relayed",
      "via": 2,)"},
      {"relayed, no relay left",
       {.IP = 3, .Name = "gamma", .Role = "plain", .Up = true, .LastReceived = t0 - 7200},
       {"3", "gamma", "plain", "up", "relayed", "-", "2h ago"},
       R"("path": "relayed",
      "last_received")"},
      {"down after traffic",
       {.IP = 4, .Name = "delta", .Role = "public", .LastReceived = t0 - 3 * 86400},
       {"4", "delta", "public", "down", "-", "-", "3d ago"},
       R"("up": false,
      "last_received": "2023-11-11T22:13:20Z")"},
      {"a name with control bytes from the hub",
       {.IP = 6, .Name = "x\x1b[2J\ny", .Role = "plain"},
       {"6", "x\\x1b[2J\\ny", "plain", "down", "-", "-", "never"},
       R"("name": "x\u001b[2J\ny")"},
      {"no name, clock stepped back",
       {.IP = 5, .Role = "plain", .Up = true, .Via = 2, .LastReceived = t0 + 30},
       {"5", "-", "plain", "up", "relayed via 2", "-", "0s ago"},
       R"("name": "")"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const nodeStatus s = withPeers({r.peer});
    // Now equals WrittenAt here, so the ages in the rows are just their offsets from t0.
    const std::vector<std::string> table = lines(statusTable(s, t0, true));
    // Header, one peer, footer. This has to stop the test on failure because the lines are indexed
    // below.
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(cells(table[0]),
              (std::vector<std::string>{"PEER", "NAME", "ROLE", "STATE", "PATH", "ADDRESS",
                                        "LAST-RECEIVED", "TX-BYTES", "TX-PACKETS", "RX-BYTES",
                                        "RX-PACKETS", "HANDSHAKE"}));
    std::vector<std::string> want = r.wantCells;
    // Seven cells end at LAST-RECEIVED; such a row stands for a peer without traffic or handshake,
    // so the five remaining columns are filled in here.
    if (want.size() == 7) want.insert(want.end(), {"0", "0", "0", "0", "never"});
    EXPECT_EQ(cells(table[1]), want);

    const std::string doc = EncodeJSON(s);
    EXPECT_THAT(doc, HasSubstr(r.wantJSON));
    lib::Result<nodeStatus> back = DecodeNodeStatus(doc);
    ASSERT_OK(back) << fmt::format("{}", back.error());
    // The comparison covers all members of the document and its peers, so a field that is written
    // but not read back, or the reverse, shows up here.
    EXPECT_EQ(*back, s);
  }
}

// The whole text is compared to pin the alignment: a column is as wide as its widest cell plus two
// spaces. "relayed via 2" has 13 characters, so "direct" is followed by 9 spaces to make 15. The
// last column gets no padding.
TEST(NodeStatus, TableAlignsColumnsAndTellsWhetherTheNodeRuns) {
  const nodeStatus s = withPeers({
      {.IP = 2,
       .Name = "relay-one",
       .Role = "relay",
       .Up = true,
       .Direct = true,
       .Addr = ap("198.51.100.2:5002"),
       .LastReceived = t0 - 1},
      {.IP = 17, .Name = "laptop", .Role = "plain", .Up = true, .Via = 2, .LastReceived = t0 - 2},
  });
  // Now is five seconds after WrittenAt, which is the footer's age; a peer heard at t0 - 1 is
  // therefore "6s ago".
  EXPECT_EQ(statusTable(s, t0 + 5, true),
            "PEER  NAME       ROLE   STATE  PATH           ADDRESS            LAST-RECEIVED  "
            "TX-BYTES  TX-PACKETS  RX-BYTES  RX-PACKETS  HANDSHAKE\n"
            "2     relay-one  relay  up     direct         198.51.100.2:5002  6s ago         "
            "0         0           0         0           never\n"
            "17    laptop     plain  up     relayed via 2  -                  7s ago         "
            "0         0           0         0           never\n"
            "Network office, local peer 1 (alpha), written at 2023-11-14T22:13:20Z (5s ago); "
            "node running (PID 4242).\n");
  EXPECT_THAT(statusTable(s, t0, false),
              HasSubstr("; node not running (PID 4242 has ended): the table is stale.\n"));
  EXPECT_THAT(statusTable(withPeers({}), t0, true), HasSubstr("HANDSHAKE\n(no peers)\n"));
}

// -status exits 0 only for a fresh table of a running node: one its writer rewrote within
// statusFreshFor (the writer rewrites an unchanged one every statusHeartbeat).
TEST(NodeStatus, FreshOnlyWhileTheWriterRunsAndRewrites) {
  struct row {
    const char* name;
    std::int64_t age;  // seconds since written_at
    bool running;
    statusFreshness want;
    std::string wantFooter;
  };
  // The limit is inclusive: 30 seconds is still fresh, 31 is stale. A document from the future, as
  // after a clock step, counts as fresh, and a writer that has ended outweighs even an age of
  // zero.
  const row rows[] = {
      {"just written", 0, true, statusFreshness::fresh, "; node running (PID 4242).\n"},
      {"30 s old", 30, true, statusFreshness::fresh, "; node running (PID 4242).\n"},
      {"31 s old", 31, true, statusFreshness::stale,
       "; node running (PID 4242), but the table is stale: not rewritten for over 30 "
       "seconds.\n"},
      {"clock stepped back", -600, true, statusFreshness::fresh, "; node running (PID 4242).\n"},
      {"writer ended", 0, false, statusFreshness::writerEnded,
       "; node not running (PID 4242 has ended): the table is stale.\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const nodeStatus s = withPeers({});
    // WrittenAt is t0, so adding the row's age to it gives the current time to pass in.
    EXPECT_EQ(freshnessOf(s, t0 + r.age, r.running), r.want);
    EXPECT_THAT(statusTable(s, t0 + r.age, r.running), testing::EndsWith(r.wantFooter));
  }
}

// Now is t0 + 2, so the first peer's ages are 2 + 3 = 5 and 2 + 8 = 10 seconds. The second peer
// was heard at t0 + 5, in the future: its time is printed as stored, but its age is held at 0.
TEST(NodeStatus, JSONAddsWhetherTheNodeRunsAndTheAges) {
  nodeStatus s = withPeers({{.IP = 2,
                             .Name = "beta",
                             .Role = "relay",
                             .Up = true,
                             .Via = 7,
                             .LastReceived = t0 - 3,
                             .LastHandshake = t0 - 8,
                             .TxBytes = 10,
                             .TxPackets = 1},
                            {.IP = 3, .Name = "gamma", .Role = "plain", .LastReceived = t0 + 5}});
  s.PIDStart = 81234;
  // Comparing the whole document fixes the order of members and shows what is left out: the second
  // peer, without a handshake, has neither "last_handshake" nor its age.
  EXPECT_EQ(statusJSON(s, t0 + 2, true), R"({
  "network": "office",
  "local_peer": {
    "ip": 1,
    "name": "alpha"
  },
  "written_at": "2023-11-14T22:13:20Z",
  "pid": 4242,
  "pid_start": 81234,
  "node_running": true,
  "fresh": true,
  "peers": [
    {
      "ip": 2,
      "name": "beta",
      "role": "relay",
      "up": true,
      "path": "relayed",
      "via": 7,
      "last_received": "2023-11-14T22:13:17Z",
      "last_received_s": 5,
      "last_handshake": "2023-11-14T22:13:12Z",
      "last_handshake_s": 10,
      "tx_bytes": 10,
      "tx_packets": 1,
      "rx_bytes": 0,
      "rx_packets": 0
    },
    {
      "ip": 3,
      "name": "gamma",
      "role": "plain",
      "up": false,
      "last_received": "2023-11-14T22:13:25Z",
      "last_received_s": 0,
      "tx_bytes": 0,
      "tx_packets": 0,
      "rx_bytes": 0,
      "rx_packets": 0
    }
  ]
}
)");
  // Without a start time the two follow the PID; a writer that ended is neither.
  s.PIDStart.reset();
  // The document is zero seconds old here, so "fresh" is false only because the writer has ended.
  EXPECT_THAT(statusJSON(s, t0, false), HasSubstr(R"("pid": 4242,
  "node_running": false,
  "fresh": false,
  "peers": [)"));
}

// A status file of an earlier node has neither counters nor handshakes: it still reads.
TEST(NodeStatus, ReadsAFileWithoutCounters) {
  // It also has no "pid_start", "dropped_ipv6" or "hub", so those must be optional to the decoder
  // as well.
  const char* doc = R"({"network": "office", "local_peer": {"ip": 1, "name": "alpha"},
    "written_at": "2023-11-14T22:13:20Z", "pid": 4242,
    "peers": [{"ip": 2, "name": "beta", "role": "plain", "up": false}]})";
  lib::Result<nodeStatus> s = DecodeNodeStatus(doc);
  ASSERT_OK(s) << fmt::format("{}", s.error());
  // The expected peer leaves the counters and the handshake at their defaults, so missing members
  // have to read as zero and none.
  EXPECT_EQ(s->Peers, (std::vector<peerStatus>{{.IP = 2, .Name = "beta", .Role = "plain"}}));
}

// Dropped IPv6 packets are counted in the document and the table, and left out while none was.
TEST(NodeStatus, DroppedIPv6PacketsAreCounted) {
  nodeStatus s = withPeers({});
  EXPECT_THAT(EncodeJSON(s), Not(HasSubstr("dropped_ipv6")));
  EXPECT_THAT(statusTable(s, t0, true), Not(HasSubstr("IPv6")));
  s.DroppedIPv6FromPeers = 3;
  // This is 2^40, too large for 32 bits, so a count narrowed on its way through the encoder,
  // decoder or table would show.
  s.DroppedIPv6FromInterface = 1099511627776;
  const std::string doc = EncodeJSON(s);
  EXPECT_THAT(doc, HasSubstr(R"("dropped_ipv6": {
    "from_peers": 3,
    "from_interface": 1099511627776
  })"));
  lib::Result<nodeStatus> back = DecodeNodeStatus(doc);
  ASSERT_OK(back) << fmt::format("{}", back.error());
  EXPECT_EQ(*back, s);
  EXPECT_THAT(statusTable(s, t0, true),
              HasSubstr("(no peers)\nIPv6 packets dropped: 3 from peers, 1099511627776 from the "
                        "interface.\n"));
}

// The hub connection is part of the document and the table; a file of an older node has none,
// and its table has no hub line.
TEST(NodeStatus, TheHubConnection) {
  struct row {
    std::string name;
    std::optional<hubStatus> hub;
    std::string wantDoc;   // part of the document; empty: no "hub" in it
    std::string wantLine;  // the table's hub line; empty: none
  };
  // A hubStatus without an answer differs from no hubStatus: the first writes a "hub" object with
  // only "held", the second writes no "hub" at all. The 200 seconds of the last row are cut down
  // to "3m ago".
  const row rows[] = {
      {"older node", std::nullopt, "", ""},
      {"no answer yet", hubStatus{}, "\"hub\": {\n    \"held\": false\n  }",
       "Hub: no poll answered yet; no poll held."},
      {"held", hubStatus{.LastPoll = t0 - 3, .Held = true},
       "\"hub\": {\n    \"last_poll\": \"2023-11-14T22:13:17Z\",\n    \"held\": true\n  }",
       "Hub: last poll answered at 2023-11-14T22:13:17Z (3s ago); a poll is held by the hub."},
      {"polled on the grid", hubStatus{.LastPoll = t0 - 200, .Held = false},
       "\"last_poll\": \"2023-11-14T22:10:00Z\"",
       "Hub: last poll answered at 2023-11-14T22:10:00Z (3m ago); no poll held."},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    nodeStatus s = withPeers({{.IP = 2, .Name = "b", .Role = "plain"}});
    s.Hub = r.hub;
    const std::string doc = EncodeJSON(s);
    if (r.wantDoc.empty()) {
      EXPECT_THAT(doc, Not(HasSubstr("\"hub\"")));
    } else {
      EXPECT_THAT(doc, HasSubstr(r.wantDoc));
    }
    lib::Result<nodeStatus> back = DecodeNodeStatus(doc);
    ASSERT_OK(back) << fmt::format("{}", back.error());
    EXPECT_EQ(*back, s);
    const std::vector<std::string> table = lines(statusTable(s, t0, true));
    if (r.wantLine.empty()) {
      EXPECT_THAT(table, testing::Not(testing::Contains(testing::StartsWith("Hub"))));
    } else {
      // Below the peers, above the footer.
      ASSERT_GE(table.size(), 2u);
      // The footer is the last line, so the hub line is the one before it.
      EXPECT_EQ(table[table.size() - 2], r.wantLine);
    }
  }
  // The decoder does not take the number 1 for true, and its error names the member by its path
  // within the document.
  nodeStatus s = withPeers({});
  s.Hub = hubStatus{.LastPoll = t0, .Held = true};
  std::string doc = EncodeJSON(s);
  doc.replace(doc.find("\"held\": true"), 14, "\"held\": 1");
  lib::Result<nodeStatus> bad = DecodeNodeStatus(doc);
  ASSERT_THAT(bad, Not(basetest::IsOk()));
  EXPECT_THAT(fmt::format("{}", bad.error()), HasSubstr("hub.held: not a boolean"));
}

// Each refused document is, but for the first two, a good one with a single replacement, so the
// error can only come from that change. Most expected errors carry the member's path, which shows
// that the decoder stopped at the changed member.
TEST(NodeStatus, RefusesDocumentsItDidNotWrite) {
  const std::string good = EncodeJSON(withPeers({{.IP = 2, .Name = "b", .Role = "plain"}}));
  std::string noPeers = EncodeJSON(withPeers({}));
  // Changes the first occurrence only. If the encoder's format changes and the text is no longer
  // found, the expectation names it before replace throws for a position past the end.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string d = good;
    const std::size_t at = d.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return d.replace(at, from.size(), to);
  };
  struct row {
    std::string name;
    std::string doc;
    std::string wantErr;
  };
  // A replacement has to leave valid JSON, or the row would only test the parser. Removing
  // "network" therefore takes its comma along, and turning "peers" into an object needs one more
  // closing brace at the end: the document's old brace closes the new object and the added one
  // closes the document.
  const row rows[] = {
      {"not JSON", "{\"network\": ", "not a JSON document"},
      {"not an object", "[]", "status: not an object"},
      {"network missing", replaced(R"("network": "office",)", ""), "status.network: missing"},
      {"pid a string", replaced(R"("pid": 4242)", R"("pid": "4242")"),
       "status.pid: not an integer"},
      {"negative pid", replaced(R"("pid": 4242)", R"("pid": -1)"), "status.pid: out of range"},
      {"time without zone", replaced("22:13:20Z", "22:13:20"), "written_at: not an RFC 3339"},
      {"month 13", replaced("2023-11-14", "2023-13-14"), "written_at: not an RFC 3339"},
      {"peers not a list", replaced(R"("peers": [)", R"("peers": {"x": [)") + "}", "not"},
      {"byte above 255", replaced(R"("ip": 2)", R"("ip": 256)"), "peers[0].ip: out of range"},
      {"up without path", replaced(R"("up": false)", R"("up": true)"), "peers[0].path: missing"},
      {"unknown path", replaced(R"("up": false)", R"("up": true, "path": "tunnel")"),
       "peers[0].path: unknown path"},
      {"bad address",
       replaced(R"("up": false)", R"("up": true, "path": "direct", "address": "nowhere")"),
       "peers[0].address: not an address and port"},
      {"bad last received", replaced(R"("up": false)", R"("up": false, "last_received": 5)"),
       "peers[0].last_received: not an RFC 3339"},
      {"bad last handshake", replaced(R"("up": false)", R"("up": false, "last_handshake": "")"),
       "peers[0].last_handshake: not an RFC 3339"},
      {"negative count", replaced(R"("tx_bytes": 0)", R"("tx_bytes": -1)"),
       "peers[0].tx_bytes: out of range"},
      {"count a string", replaced(R"("rx_packets": 0)", R"("rx_packets": "0")"),
       "peers[0].rx_packets: not an integer"},
  };
  // The unchanged document has to decode, or the rows below could fail for a reason other than
  // their replacement.
  ASSERT_OK(DecodeNodeStatus(good));
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    lib::Result<nodeStatus> s = DecodeNodeStatus(r.doc);
    ASSERT_THAT(s, testing::Not(basetest::IsOk())) << r.doc;
    EXPECT_THAT(fmt::format("{}", s.error()), HasSubstr(r.wantErr));
  }
}

// The leap day checks the calendar arithmetic. The refused forms show how strict the parser is: a
// space for the T, an offset of +00:00 although it means the same instant as Z, and hour 24.
TEST(NodeStatus, UnixTimes) {
  EXPECT_EQ(formatUnixTime(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(formatUnixTime(t0), "2023-11-14T22:13:20Z");
  EXPECT_EQ(parseUnixTime("2023-11-14T22:13:20Z"), t0);
  EXPECT_EQ(parseUnixTime("2024-02-29T00:00:00Z"), 1709164800);
  EXPECT_EQ(parseUnixTime("2023-11-14 22:13:20Z"), std::nullopt);
  EXPECT_EQ(parseUnixTime("2023-11-14T22:13:20+00:00"), std::nullopt);
  EXPECT_EQ(parseUnixTime("2023-11-14T24:13:20Z"), std::nullopt);
}

// A status file names its writer by PID and start time: the writer runs only while a process of
// that PID exists that started at that time (or at any time when the file has none).
TEST(NodeStatus, WriterRunsOnlyWhileItsPIDHasItsStartTime) {
  const std::optional<std::uint64_t> started = processStartTicks(::getpid());
  ASSERT_TRUE(started);
  // Linux hands out PIDs far below INT32_MAX, so no process can have this one.
  EXPECT_EQ(processStartTicks(INT32_MAX), std::nullopt);
  struct row {
    const char* name;
    std::int64_t pid;
    std::optional<std::uint64_t> startTicks;
    bool want;
  };
  // One tick earlier and one tick later are both refused, so the start times have to be equal, not
  // merely in order. Without a start time, the existence of the process decides. Zero and negative
  // PIDs name no process.
  const row rows[] = {
      {"this process", ::getpid(), started, true},
      {"this process, start unknown", ::getpid(), std::nullopt, true},
      // What a status file of an ended node shows once the system gave its PID to us.
      {"a later process with the writer's PID", ::getpid(), *started - 1, false},
      {"an earlier process with the writer's PID", ::getpid(), *started + 1, false},
      {"PID 0", 0, std::nullopt, false},
      {"negative PID", -1, std::nullopt, false},
      {"no such process", INT32_MAX, std::nullopt, false},
      {"no such process, start known", INT32_MAX, started, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(processRunning(r.pid, r.startTicks), r.want);
  }
}

TEST(NodeStatus, StoresTheWritersStartTimeAfterItsPID) {
  nodeStatus s = withPeers({});
  s.PIDStart = 81234;
  const std::string doc = EncodeJSON(s);
  // The fragment spans both members, so it also fixes that "pid_start" comes straight after "pid".
  EXPECT_THAT(doc, HasSubstr("\"pid\": 4242,\n  \"pid_start\": 81234,"));
  lib::Result<nodeStatus> back = DecodeNodeStatus(doc);
  ASSERT_OK(back) << fmt::format("{}", back.error());
  EXPECT_EQ(*back, s);
}

TEST(NodeStatus, TheWriterRecordsWhenItsProcessStarted) {
  basetest::TempDir dir("status");
  peertest::localNode nd{1};
  const std::string path = dir.File("status.json");
  // No process ID is passed, so the writer takes that of this process, whose start time can be
  // looked up and compared.
  statusWriter w(nd.g, "office", "alpha", path);
  ASSERT_TRUE(w.Step());
  lib::Result<std::string> doc = lib::ReadFile(path);
  ASSERT_OK(doc);
  lib::Result<nodeStatus> s = DecodeNodeStatus(*doc);
  ASSERT_OK(s) << fmt::format("{}", s.error());
  EXPECT_EQ(s->PID, ::getpid());
  EXPECT_EQ(s->PIDStart, processStartTicks(::getpid()));
  EXPECT_TRUE(processRunning(s->PID, s->PIDStart));
}

// writerFixture is node 1 with relay 2 up and direct, peer 3 up through the relay, and peer 4
// known but down; its writer stores status.json in a fresh directory.
class StatusWriter : public ::testing::Test {
 protected:
  // The initializers use nd and dir, which works because those members are declared, and so
  // constructed, before the peers, path and w. The directory "net" does not exist yet, so the
  // first write has to create it. The fixed process ID 4242 makes the written document
  // predictable.
  StatusWriter()
      : relay(nd.newPeer(2, "relay", true)),
        laptop(nd.newPeer(3, "laptop")),
        phone(nd.newPeer(4, "phone")),
        path(dir.File("net/status.json")),
        w(nd.g, "office", "alpha", path, 4242) {
    nd.slot(2).updateConf(nd.upConf(relay, relayAddr));
    nd.slot(3).updateConf(nd.upConf(laptop));
    nd.slot(4).updateConf({.Peer = phone.record});
  }

  // A function that returns a value cannot use the ASSERT macros, so a failure is recorded with
  // EXPECT and an empty status returned.
  nodeStatus written() {
    lib::Result<std::string> doc = lib::ReadFile(path);
    EXPECT_OK(doc) << fmt::format("{}", doc.error());
    if (!doc.ok()) return {};
    lib::Result<nodeStatus> s = DecodeNodeStatus(*doc);
    EXPECT_OK(s) << fmt::format("{}", s.error());
    return s.ok() ? *s : nodeStatus{};
  }

  // The counter numbers the sealed datagram: a new one is needed for each fresh datagram of a
  // peer, and repeating one makes a replay. The packet inside is 40 bytes long. It arrives from
  // the relay's address for any peer, as a relayed one would.
  void receiveFrom(const peertest::remotePeer& p, std::uint64_t counter) {
    nd.receive(p.sealData(counter, peertest::ipv4From(p.ip, 40, 7), 1), relayAddr);
  }

  // Keep this order: nd is built from nothing else here, the peers need nd, path needs dir, and w
  // needs nd and path. Destruction runs the other way, so the writer goes before the node it
  // reads.
  const lib::AddrPort relayAddr = ap("198.51.100.2:5002");
  basetest::TempDir dir{"status"};
  peertest::localNode nd{1};
  peertest::remotePeer relay, laptop, phone;
  std::string path;
  statusWriter w;
  std::array<std::uint8_t, bufferSize> sendBuf{};
};

TEST_F(StatusWriter, WritesWhatTheSlotsPublish) {
  // With nothing written before, the first step writes without waiting.
  ASSERT_TRUE(w.Step());
  const nodeStatus s = written();
  EXPECT_EQ(s.Network, "office");
  EXPECT_EQ(s.LocalPeerIP, 1);
  EXPECT_EQ(s.LocalPeerName, "alpha");
  EXPECT_EQ(s.PID, 4242);
  EXPECT_EQ(s.WrittenAt, nd.clock.UnixSeconds());
  // No datagram has been received yet, so LastReceived is none even for the peers that are up.
  // Peer 3 has no direct address and so names relay 2 in Via.
  EXPECT_EQ(s.Peers, (std::vector<peerStatus>{
                         {.IP = 2,
                          .Name = "relay",
                          .Role = "relay",
                          .Up = true,
                          .Direct = true,
                          .Addr = relayAddr},
                         {.IP = 3, .Name = "laptop", .Role = "plain", .Up = true, .Via = 2},
                         {.IP = 4, .Name = "phone", .Role = "plain"},
                     }));
}

TEST_F(StatusWriter, WritesAtMostOncePerSecondAndOnlyOnChange) {
  ASSERT_TRUE(w.Step());
  nd.clock.Advance(std::chrono::seconds(5));
  // Five seconds is past the one-second limit and short of the ten-second heartbeat, so only the
  // lack of a change can hold the write back.
  EXPECT_FALSE(w.Step()) << "nothing changed";

  // A datagram of the relay: the change is written at once, a second one waits a second.
  receiveFrom(relay, 1);
  ASSERT_TRUE(w.Step());
  EXPECT_EQ(written().Peers[0].LastReceived, nd.clock.UnixSeconds());
  receiveFrom(laptop, 1);
  nd.clock.Advance(std::chrono::milliseconds(999));
  // The writer dates a peer's traffic by the step that notices the moved count, not by the
  // arrival. The time is kept from this step, which writes nothing, because the clock may show the
  // next second when the document is written.
  const std::int64_t heardAt = nd.clock.UnixSeconds();  // the step that saw the count move
  EXPECT_FALSE(w.Step()) << "within the second of the last write";
  EXPECT_EQ(written().Peers[1].LastReceived, std::nullopt);
  nd.clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(w.Step());
  // The step that wrote saw no further movement of the count, so it must keep the time that the
  // earlier step recorded.
  EXPECT_EQ(written().Peers[1].LastReceived, heardAt);

  // A replayed datagram and one that does not open are not the peer's traffic.
  nd.clock.Advance(std::chrono::seconds(3));
  receiveFrom(relay, 1);
  const std::vector<std::uint8_t> packet = peertest::ipv4From(relay.ip, 40, 7);
  // Counter 2 has not been used, so this datagram is not a replay and is refused only for the bit
  // flipped below.
  std::vector<std::uint8_t> forged = relay.sealData(2, packet, 1);
  ASSERT_FALSE(forged.empty());
  forged.back() ^= 1;
  nd.receive(forged, relayAddr);
  // Three seconds after the last write, a changed document would be written, so false means that
  // neither datagram moved the received count.
  EXPECT_FALSE(w.Step());

  // The relay's link goes down: the relayed peer loses its relay, the peer that leaves the
  // network leaves the file.
  nd.slot(2).updateConf({.Peer = relay.record});
  // An empty configuration takes the peer out of its slot, unlike one with only a peer record,
  // which keeps the peer in the file as down.
  nd.slot(4).updateConf({});
  ASSERT_TRUE(w.Step());
  const nodeStatus s = written();
  ASSERT_EQ(s.Peers.size(), 2u);
  EXPECT_FALSE(s.Peers[0].Up);
  EXPECT_EQ(s.Peers[0].Addr, lib::AddrPort{});
  // Relay 2 was the only relay, so peer 3 stays in the list without one.
  EXPECT_EQ(s.Peers[1].Via, std::nullopt);
  EXPECT_EQ(s.WrittenAt, nd.clock.UnixSeconds());
}

// The counters and the handshake time reach the file. The handshake's wall time is taken once
// per handshake: later steps, with both clocks moving on, leave the document as it was.
TEST_F(StatusWriter, WritesTheCountersAndTheHandshakeOnce) {
  receiveFrom(relay, 1);
  receiveFrom(relay, 2);
  // Sent traffic is counted by the 300 bytes of the IP packet, not by the larger sealed datagram.
  nd.slot(3).SendDataTo(std::span(sendBuf), 300);
  // The handshake is marked on the monotonic clock two seconds ago, and the writer has to turn
  // that into this wall time.
  const std::int64_t shookAt = nd.clock.UnixSeconds() - 2;
  nd.slot(2).markHandshake(nd.clock.Now() - std::chrono::seconds(2));
  ASSERT_TRUE(w.Step());
  nodeStatus s = written();
  ASSERT_EQ(s.Peers.size(), 3u);
  EXPECT_EQ(s.Peers[0].LastHandshake, shookAt);
  // Two received packets of 40 bytes give 80 bytes; nothing was sent to the relay.
  EXPECT_EQ(std::tie(s.Peers[0].RxBytes, s.Peers[0].RxPackets, s.Peers[0].TxBytes),
            std::tuple(80u, 2u, 0u));
  EXPECT_EQ(std::tie(s.Peers[1].TxBytes, s.Peers[1].TxPackets, s.Peers[1].LastHandshake),
            std::tuple(300u, 1u, std::nullopt));

  // Nine steps of 700 ms make 6.3 seconds, short of the heartbeat, so any write would mean that
  // the document changed. The uneven steps cross second boundaries at varying offsets, where
  // converting the handshake time anew could round to another second.
  for (int i = 0; i < 9; ++i) {
    nd.clock.Advance(std::chrono::milliseconds(700));
    EXPECT_FALSE(w.Step()) << "step " << i;
  }
  EXPECT_EQ(written().Peers[0].LastHandshake, shookAt);
}

// An unchanged document is rewritten every statusHeartbeat, so that its age tells a running
// writer from one that hangs.
TEST_F(StatusWriter, RewritesAnUnchangedDocumentAtTheHeartbeat) {
  ASSERT_TRUE(w.Step());
  // One millisecond short of the heartbeat nothing is written; at exactly ten seconds the document
  // is.
  nd.clock.Advance(statusHeartbeat - std::chrono::milliseconds(1));
  EXPECT_FALSE(w.Step());
  nd.clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(w.Step());
  EXPECT_EQ(written().WrittenAt, nd.clock.UnixSeconds());
}

// Every step shows its snapshot to the observer (the link reporter), also when nothing is
// written.
TEST_F(StatusWriter, HandsEveryStepsSnapshotToTheObserver) {
  std::vector<std::size_t> seen;
  w.SetObserver([&](const nodeStatus& s) { seen.push_back(s.Peers.size()); });
  ASSERT_TRUE(w.Step());
  // Nothing changed and no time passed, yet the observer still gets this snapshot.
  EXPECT_FALSE(w.Step());
  nd.slot(4).updateConf({});
  EXPECT_FALSE(w.Step());  // within the second
  // The last entry is 2: the observer learns of the removed peer at once, while the file has to
  // wait for the second to pass.
  EXPECT_EQ(seen, (std::vector<std::size_t>{3, 3, 2}));
}

TEST_F(StatusWriter, AFailedWriteIsLoggedOnceAndRetried) {
  // The temporary stream closes at the end of this statement, leaving a plain file named "net",
  // under which status.json cannot be opened.
  std::ofstream(dir.File("net")) << "a file where the directory should be";
  lib::CapturedLog log;
  EXPECT_FALSE(w.Step());
  nd.clock.Advance(std::chrono::seconds(2));
  EXPECT_FALSE(w.Step());
  // Two failed steps, one line: the second failure is silent because no write has succeeded in
  // between.
  EXPECT_EQ(log.Lines().size(), 1u);
  EXPECT_TRUE(log.Contains("[Status] Failed to write status file: open "));

  std::remove(dir.File("net").c_str());
  // The clock has not moved since the failed step, so a failed write does not start the one-second
  // wait.
  EXPECT_TRUE(w.Step());
  EXPECT_EQ(written().Peers.size(), 3u);
}

// The writer's snapshot reads what the UDP reader and the state machines write meanwhile; run
// under ThreadSanitizer, this shows it reads only what they publish for other threads.
TEST_F(StatusWriter, ThreadsSnapshotWhileSlotsChange) {
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    // The counter rises with each datagram, so none is dropped as a replay and the received count
    // keeps moving.
    for (std::uint64_t c = 1; !stop.load(); ++c) receiveFrom(relay, c);
  });
  std::thread machine([&] {
    // Peer 3 switches between a direct and a relayed link, so its address and path change while
    // snapshots are taken.
    for (int i = 0; !stop.load(); ++i) {
      nd.slot(3).updateConf(i % 2 == 0 ? nd.upConf(laptop, ap("192.0.2.3:5003"))
                                       : nd.upConf(laptop));
    }
  });
  int writes = 0;
  for (int i = 0; i < 50; ++i) {
    // Moving on a full second before each step lets every change seen be written instead of being
    // held back.
    nd.clock.Advance(std::chrono::seconds(1));
    writes += w.Step() ? 1 : 0;
  }
  // The threads loop until this is set, so it has to come before the joins; both must have ended
  // before the fixture they use is destroyed.
  stop = true;
  reader.join();
  machine.join();
  // How many steps see a change depends on scheduling; only the first write is certain.
  EXPECT_GT(writes, 0);
  EXPECT_EQ(written().Peers.size(), 3u);
}

TEST_F(StatusWriter, CarriesTheHubConnectionItWatches) {
  ASSERT_TRUE(w.Step());
  EXPECT_EQ(written().Hub, std::nullopt);
  hubPollState hub;
  w.WatchHub(&hub);
  nd.clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(w.Step());
  // Watching a hub without any poll is already a change: the document goes from no hub part to an
  // empty one, and a LastPoll of 0 reads as none.
  EXPECT_EQ(written().Hub, (hubStatus{}));
  // A poll answered and one held are changes of the document.
  hub.LastPoll = t0 + 5;
  hub.Held = true;
  nd.clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(w.Step());
  EXPECT_EQ(written().Hub, (hubStatus{.LastPoll = t0 + 5, .Held = true}));
  nd.clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(w.Step());
}

// A node that stopped itself leaves the reason in stopped.json; `zarn -status` shows it under
// the table and exits 1, until a new start removes it.
class StopRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string, because the pointer from getenv may not survive the
    // setenv that follows. The new HOME puts the network's state files into the temporary
    // directory.
    if (const char* old = std::getenv("HOME")) oldHome = old;
    ::setenv("HOME", home.Path().c_str(), 1);
  }
  void TearDown() override { ::setenv("HOME", oldHome.c_str(), 1); }

  // status runs printStatus and returns its exit status and standard output.
  std::pair<int, std::string> status() {
    // Both streams are captured, since the table and the stop line go to standard output and a
    // failure to read status.json goes to standard error.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = printStatus("office");
    std::string out = testing::internal::GetCapturedStdout();
    stderrText = testing::internal::GetCapturedStderr();
    return {rc, out};
  }

  basetest::TempDir home{"stop-record"};
  std::string oldHome;
  std::string stderrText;
};

TEST_F(StopRecord, StatusShowsWhyTheNodeStopped) {
  const stopRecord rec{.StoppedAt = t0, .Reason = "The hub holds other keys for this peer"};
  const std::string line = stopLine(rec, lib::SystemClock().UnixSeconds());
  // The age in the parentheses depends on the real clock, so only the text on either side of it is
  // compared.
  EXPECT_THAT(line, testing::StartsWith("The node stopped itself at 2023-11-14T22:13:20Z ("));
  EXPECT_THAT(line, testing::EndsWith("): The hub holds other keys for this peer\n"));

  // Stopped before its first status file.
  EXPECT_THAT(loadStopRecord("office"), basetest::ErrorIs(lib::ErrNotExist));
  ASSERT_OK(storeStopRecord("office", rec));
  lib::Result<stopRecord> back = loadStopRecord("office");
  ASSERT_OK(back);
  EXPECT_EQ(*back, rec);
  auto [rc, out] = status();
  EXPECT_EQ(rc, 1);
  // Without a status file there is no table, so the stop line is all of standard output.
  EXPECT_EQ(out, line);
  EXPECT_THAT(stderrText, testing::StartsWith("Failed to read status file: "));

  // With the status file of the stopped node (PID 0 runs nowhere).
  nodeStatus s = withPeers({});
  s.PID = 0;
  ASSERT_OK(storePublicDocument(EncodeJSON(s), nodeStatusPath("office")));
  std::tie(rc, out) = status();
  EXPECT_EQ(rc, 1);
  EXPECT_THAT(out, testing::EndsWith("the table is stale.\n" + line));

  // A new start removes the record (twice is no error); the table alone remains, that of a
  // writer that has ended, so still status 1.
  ASSERT_OK(removeStopRecord("office"));
  ASSERT_OK(removeStopRecord("office"));
  std::tie(rc, out) = status();
  EXPECT_EQ(rc, 1);
  EXPECT_THAT(out, Not(HasSubstr("stopped itself")));

  // A record beside a running node (with a fresh table) is one the node has not yet removed: it
  // is not shown.
  s.PID = ::getpid();
  // printStatus judges by the real clock, so the document has to carry the real time to be fresh.
  // It has no start time, so this process's PID is enough for its writer to count as running.
  s.WrittenAt = lib::SystemClock().UnixSeconds();
  ASSERT_OK(storePublicDocument(EncodeJSON(s), nodeStatusPath("office")));
  ASSERT_OK(storeStopRecord("office", rec));
  std::tie(rc, out) = status();
  EXPECT_EQ(rc, 0);
  EXPECT_THAT(out, Not(HasSubstr("stopped itself")));
}

}  // namespace
}  // namespace peer
