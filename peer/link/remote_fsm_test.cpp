#include "peer/link/remote_fsm.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/base/basetest/error_matchers.hpp"
#include "lib/base/basetest/wait.hpp"
#include "lib/base/log.hpp"
#include "peer/link/linktest/net.hpp"
#include "peer/link/pub_addr_store.hpp"
#include "peer/link/relay_handler.hpp"
#include "peer/wire/cipher.hpp"
#include "peer/wire/control.hpp"
#include "peer/wire/local_discovery.hpp"

namespace {

using namespace std::chrono_literals;
using peertest::ap;
using peertest::bytes;
using peertest::Net;
using peertest::netDatagram;
using peertest::Node;
using testing::ElementsAre;
using testing::IsEmpty;

// prefix is the start of every line of a slot: its byte and its peer's name.
std::string prefix(std::uint8_t slot, std::string_view name) {
  return fmt::format("{:03d}{:>30}: ", slot, name);
}
std::string prefix(const Node& peer) { return prefix(peer.IP, peer.Name); }
// noPeer is the start of the lines of a slot without a peer.
std::string noPeer(std::uint8_t slot) { return prefix(slot, "") + "CLIENT | RELAYED | DOWN | "; }

// controlKind names a sealed control message by its size: every message has a fixed length.
std::string controlKind(std::size_t sealed) {
  const std::size_t overhead = peer::controlHeaderSize + peer::controlCipherOverhead;
  if (sealed < overhead) return "";
  switch (sealed - overhead) {
    case peer::packetInitSize:
      return "INIT";
    case peer::packetSynSize:
      return "SYN";
    case peer::packetAckSize:
      return "ACK";
    case peer::packetProbeSize:
      return "PROBE";
  }
  return "";
}

// kindOf names what a datagram carries: a control message, a control message wrapped for the
// relay ("relayed SYN"), or data. The tests' IP packets have sizes no control message has.
std::string kindOf(const netDatagram& d) {
  const peer::Header h = d.Header();
  if (h.StreamID == peer::controlStreamID) return controlKind(d.Data.size());
  const std::size_t overhead = peer::dataHeaderSize + peer::dataCipherOverhead;
  if (d.Data.size() < overhead) return "";
  const std::string inner = controlKind(d.Data.size() - overhead);
  return inner.empty() ? "data" : "relayed " + inner;
}

// openControl opens a direct control datagram that sender sealed for receiver.
std::optional<peer::controlMsg> openControl(const Node& receiver, const Node& sender,
                                            const netDatagram& d) {
  auto cc = peer::newControlCipher(receiver.Keys.PrivKey, sender.Keys.PubKey);
  if (!cc.ok()) return std::nullopt;
  std::array<std::uint8_t, peer::bufferSize> out{};
  peer::decryptResult r = (*cc)->Decrypt(d.Data, out);
  if (!r) return std::nullopt;
  auto parsed = peer::parseControlMsg(sender.IP, d.Src, r.Plaintext());
  if (parsed.err || !parsed.value) return std::nullopt;
  return parsed.value;
}

// countLine returns how many of lines are exactly line.
long countLine(const std::vector<std::string>& lines, std::string_view line) {
  return std::count(lines.begin(), lines.end(), line);
}

// linesAfter returns the lines captured after the first n, those starting with pre only.
std::vector<std::string> linesAfter(const lib::CapturedLog& log, std::size_t n,
                                    std::string_view pre = "") {
  std::vector<std::string> out;
  const std::vector<std::string> all = log.Lines();
  for (std::size_t i = n; i < all.size(); ++i) {
    if (all[i].starts_with(pre)) out.push_back(all[i]);
  }
  return out;
}

// seconds returns the whole seconds from t0 to t.
long seconds(lib::Clock::time_point t0, lib::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t - t0).count();
}

// packet is a test IPv4 packet of 100 bytes from node from's address in the network 10.7.0.0/24
// (the only source its peers accept from it), marked with n behind the header.
bytes packet(std::uint8_t n, const Node& from, std::uint8_t fill = 0xEE) {
  bytes p(100, fill);
  p[0] = 0x45;
  p[12] = 10, p[13] = 7, p[14] = 0, p[15] = from.IP;
  p[20] = n;
  return p;
}

class LinkTest : public testing::Test {
 protected:
  // lines returns the captured lines that start with pre.
  std::vector<std::string> lines(std::string_view pre) const {
    std::vector<std::string> out;
    for (const std::string& l : log.Lines()) {
      if (l.starts_with(pre)) out.push_back(l);
    }
    return out;
  }
  // count returns how many captured lines are exactly line.
  long count(std::string_view line) const { return countLine(log.Lines(), line); }
  // inject queues a control message for slot of n, as the receive path would, and drains.
  void inject(Node& n, const Node& from, peer::controlPacket p, lib::AddrPort src) {
    ASSERT_TRUE(n.Slot(from.IP).messages.TryPut(peer::controlMsg{from.IP, src, std::move(p)}));
    net.Drain();
  }
  // laterSeries returns the trace ID of a client's n-th SYN series after every one the nodes of
  // the test have used: a server takes no SYN of an earlier series than the last it saw.
  static std::uint64_t laterSeries(int n) { return (std::uint64_t{1} << 60) + n; }
  void tick(Node& n, std::uint8_t slot) {
    ASSERT_TRUE(n.Slot(slot).messages.TryPut(peer::pingTimerMsg{}));
    net.Drain();
  }
  // sentBy returns the datagrams n sent to dst, as (seconds since t0, kind).
  std::vector<std::pair<long, std::string>> sentBy(const Node& n, lib::AddrPort dst,
                                                   lib::Clock::time_point t0) const {
    std::vector<std::pair<long, std::string>> out;
    for (const netDatagram& d : net.Sent()) {
      if (d.From == n.IP && d.Dst == dst) out.emplace_back(seconds(t0, d.At), kindOf(d));
    }
    return out;
  }

  lib::CapturedLog log;
  Net net;
};

// ---- Role rule --------------------------------------------------------------------------------

TEST(remoteFSMRoles, PublicAddressFirstThenTheLowerByteServes) {
  struct row {
    std::uint8_t local;
    bool localPublic;
    std::uint8_t remote;
    bool remotePublic;
    bool localServes;
  };
  const row rows[] = {
      {3, false, 9, false, true},  // neither public: the lower byte
      {9, true, 3, false, true},   // only the local one public: server although higher
      {3, true, 9, true, true},    // both public: the lower byte
      {3, false, 9, true, false},  // only the peer public: client although lower
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message()
                 << int{r.local} << (r.localPublic ? " public" : " private") << " facing "
                 << int{r.remote} << (r.remotePublic ? " public" : " private"));
    lib::CapturedLog log;
    Net net;
    const int nat = net.AddNAT();
    Node& local = r.localPublic ? net.AddPublic(r.local) : net.AddBehindNAT(nat, r.local);
    Node& remote = r.remotePublic ? net.AddPublic(r.remote) : net.AddBehindNAT(nat, r.remote);
    net.Introduce(local, remote);
    net.Drain();

    EXPECT_EQ(local.Conf(remote.IP).Server, r.localServes);
    EXPECT_EQ(remote.Conf(local.IP).Server, !r.localServes);
    const Node& server = r.localServes ? local : remote;
    const Node& client = r.localServes ? remote : local;
    const std::vector<std::string> all = log.Lines();
    EXPECT_THAT(all, testing::Contains(prefix(client) + "SERVER | RELAYED | DOWN | ==> Server"));
    EXPECT_THAT(all, testing::Contains(prefix(server) + "CLIENT | " +
                                       (server.Public ? "DIRECT  | " : "RELAYED | ") +
                                       "DOWN | ==> ClientInit"));
  }
}

// ---- A direct link ----------------------------------------------------------------------------

// A public server (3) and a client behind a NAT (9): the client reaches the server's public
// address, so the link is direct from the start. Each node logs on the slot of the other, so
// the server's lines start with the client's byte and name.
class DirectLinkTest : public LinkTest {
 protected:
  void SetUp() override {
    net.Introduce(server, client);
    net.Drain();
  }
  Node& server = net.AddPublic(3);
  int nat = net.AddNAT();
  Node& client = net.AddBehindNAT(nat, 9);
};

TEST_F(DirectLinkTest, InitSynAckBringTheLinkUpAndKeepAlivesKeepIt) {
  const lib::AddrPort clientOutside = server.Conf(client.IP).DirectAddr;
  EXPECT_EQ(clientOutside.addr, lib::Addr::V4(198, 51, 100, 1));  // the NAT's, not the LAN's

  // 1. The handshake, as each side logs it.
  EXPECT_THAT(lines(prefix(server)),
              ElementsAre(prefix(server) + "CLIENT | DIRECT  | DOWN | ==> ClientInit",
                          prefix(server) + "CLIENT | DIRECT  | DOWN | Got INIT version 1.",
                          prefix(server) + "CLIENT | DIRECT  | DOWN | ==> Client",
                          prefix(server) + "CLIENT | DIRECT  | UP   | Got ACK."));
  EXPECT_THAT(lines(prefix(client)),
              ElementsAre(prefix(client) + "SERVER | RELAYED | DOWN | ==> Server",
                          prefix(client) + "SERVER | DIRECT  | UP   | Got SYN."));

  // 2. Both snapshots: up, direct, each at the address it sees the other at, one data key.
  const peer::remoteConfig s = server.Conf(client.IP);
  const peer::remoteConfig c = client.Conf(server.IP);
  EXPECT_TRUE(s.Up && s.Server && s.Direct);
  EXPECT_TRUE(c.Up && !c.Server && c.Direct);
  EXPECT_EQ(c.DirectAddr, server.Addr);
  ASSERT_TRUE(s.DataCipher && c.DataCipher);
  EXPECT_TRUE(std::ranges::equal(s.DataCipher->Key(), c.DataCipher->Key()));
  // The client learns its outside address from the ACK.
  EXPECT_EQ(client.Globals().PubAddrs->Get()[0], clientOutside);

  // 3. Data both ways.
  net.SendData(client, server.IP, packet(1, client));
  net.SendData(server, client.IP, packet(2, server));
  net.Drain();
  EXPECT_THAT(server.TUN().Written(), ElementsAre(packet(1, client)));
  EXPECT_THAT(client.TUN().Written(), ElementsAre(packet(2, server)));

  // 4. Five minutes of keep-alives: a SYN every 8 s, the same data cipher, nothing logged.
  const lib::Clock::time_point t0 = net.Clock.Now();
  const std::size_t before = log.Lines().size();
  net.ClearRecords();
  net.Advance(5min);
  std::vector<std::pair<long, std::string>> want;
  for (long t = 8; t <= 300; t += 8) want.emplace_back(t, "SYN");
  EXPECT_EQ(sentBy(client, server.Addr, t0), want);
  EXPECT_EQ(server.Conf(client.IP).DataCipher, s.DataCipher);
  EXPECT_TRUE(server.Conf(client.IP).Up);
  EXPECT_TRUE(client.Conf(server.IP).Up);
  EXPECT_EQ(log.Lines().size(), before);
}

// The handshake time is what the status shows as the link's age: the client's moves with each
// ACK of its series, the server's with each SYN it takes; a silent link moves neither.
TEST_F(DirectLinkTest, HandshakeTimeMovesWithEachAckAndEachTakenSyn) {
  const lib::Clock::time_point t0 = net.Clock.Now();
  EXPECT_EQ(client.Slot(server.IP).LastHandshake(), t0);
  EXPECT_EQ(server.Slot(client.IP).LastHandshake(), t0);

  net.Advance(20s);  // keep-alives at 8 and 16 s
  EXPECT_EQ(client.Slot(server.IP).LastHandshake(), t0 + 16s);
  EXPECT_EQ(server.Slot(client.IP).LastHandshake(), t0 + 16s);

  net.SetDropped(server, true);
  net.Advance(8s);  // the SYN at 24 s is lost
  EXPECT_EQ(client.Slot(server.IP).LastHandshake(), t0 + 16s);
  EXPECT_EQ(server.Slot(client.IP).LastHandshake(), t0 + 16s);

  // A slot that never linked has none.
  EXPECT_EQ(client.Slot(200).LastHandshake(), std::nullopt);
}

// A tick that finds the queue full is handled after the message that frees it: a queue kept
// full (by a flood of announcements or control messages) must not stop the keep-alives.
TEST_F(DirectLinkTest, TickThatFindsTheQueueFullIsNotLost) {
  const lib::Clock::time_point t0 = net.Clock.Now();
  net.ClearRecords();
  for (std::size_t i = 0; i < peer::messagesCapacity; ++i) {
    ASSERT_TRUE(client.Slot(server.IP).messages.TryPut(peer::controlMsg{
        .SrcIP = server.IP, .SrcAddr = server.Addr, .Packet = peer::packetProbe{.TraceID = i}}));
  }
  net.Advance(8s);
  EXPECT_EQ(sentBy(client, server.Addr, t0),
            (std::vector<std::pair<long, std::string>>{{8, "SYN"}}));
  net.Advance(8s);  // and the ticks go on as before
  EXPECT_EQ(sentBy(client, server.Addr, t0),
            (std::vector<std::pair<long, std::string>>{{8, "SYN"}, {16, "SYN"}}));
}

TEST_F(DirectLinkTest, ServerMarksLinkDownOnlyAfterMoreThanThirtySilentSeconds) {
  // The last SYN arrives 16 s in; then the client falls silent.
  net.Advance(16s);
  const lib::Clock::time_point lastSyn = net.Clock.Now();
  const std::vector<peertest::handledMsg> h = net.Handled();
  ASSERT_TRUE(std::any_of(h.begin(), h.end(), [&](const peertest::handledMsg& m) {
    return m.Node == server.IP && m.At == lastSyn && peer::packetIn<peer::packetSyn>(m.Msg);
  }));
  net.SetDropped(client, true);
  const std::string timeout = prefix(client) + "SERVER | DIRECT  | DOWN | Timeout.";

  net.Clock.AdvanceTo(lastSyn + 30s);  // the ticks on the way see less than 30 s
  net.Drain();
  tick(server, client.IP);  // exactly 30 s is not more than 30 s
  EXPECT_TRUE(server.Conf(client.IP).Up);

  net.Clock.AdvanceTo(lastSyn + 30s + 1ms);
  tick(server, client.IP);
  EXPECT_FALSE(server.Conf(client.IP).Up);
  EXPECT_EQ(count(timeout), 1);

  // Later ticks log nothing more; the server waits in its role for the client.
  net.Advance(1min);
  EXPECT_EQ(count(timeout), 1);
  EXPECT_TRUE(server.Conf(client.IP).Server);
}

TEST_F(DirectLinkTest, ClientRestartsAfterMoreThanThirtySecondsWithoutAck) {
  net.SetDropped(server, true);
  // The last ACK came at 0 s; ticks at 8, 16 and 24 send keep-alives.
  const lib::Clock::time_point lastAck = net.Clock.Now();
  net.Clock.AdvanceTo(lastAck + 30s);
  net.Drain();
  tick(client, server.IP);  // exactly 30 s is not more than 30 s: one more keep-alive
  EXPECT_TRUE(client.Conf(server.IP).Up);
  // The tick at 32 s gives up.
  net.Advance(2s);
  EXPECT_FALSE(client.Conf(server.IP).Up);
  EXPECT_EQ(count(prefix(server) + "CLIENT | DIRECT  | UP   | Timeout."), 1);
  EXPECT_EQ(count(prefix(server) + "CLIENT | DIRECT  | DOWN | ==> ClientInit"), 2);
}

TEST_F(DirectLinkTest, OnlySynsThatBringTheLinkUpOrSwitchPathsAreLogged) {
  const std::string gotSyn = "Got SYN.";
  const peer::remoteConfig up = server.Conf(client.IP);
  const lib::AddrPort from = up.DirectAddr;
  peer::sharedKeyBytes key{};
  std::ranges::copy(up.DataCipher->Key(), key.begin());
  peer::sharedKeyBytes otherKey = key;
  otherKey[0] ^= 1;

  struct step {
    const char* what;
    peer::packetSyn syn;
    bool newCipher;        // the data cipher is replaced
    std::string wantLine;  // empty: no line
  };
  const step steps[] = {
      {"keep-alive, same key",
       {.TraceID = laterSeries(1), .SharedKey = key, .Direct = true},
       false,
       ""},
      {"another key", {.TraceID = laterSeries(2), .SharedKey = otherKey, .Direct = true}, true, ""},
      {"the same key again",
       {.TraceID = laterSeries(3), .SharedKey = otherKey, .Direct = true},
       false,
       ""},
      {"switch to relayed",
       {.TraceID = laterSeries(4), .SharedKey = otherKey, .Direct = false},
       false,
       prefix(client) + "SERVER | RELAYED | UP   | " + gotSyn},
      {"switch back to direct",
       {.TraceID = laterSeries(5), .SharedKey = otherKey, .Direct = true},
       false,
       prefix(client) + "SERVER | DIRECT  | UP   | " + gotSyn},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    const auto cipher = server.Conf(client.IP).DataCipher;
    const std::size_t before = log.Lines().size();
    inject(server, client, s.syn, from);
    const peer::remoteConfig now = server.Conf(client.IP);
    EXPECT_TRUE(now.Up);
    EXPECT_EQ(now.Direct, s.syn.Direct);
    EXPECT_EQ(now.DataCipher != cipher, s.newCipher);
    EXPECT_TRUE(std::ranges::equal(now.DataCipher->Key(), s.syn.SharedKey));
    // Probes and the relayed ACK's fate are other tests' business.
    std::vector<std::string> added = linesAfter(log, before);
    std::erase_if(added, [](const std::string& l) { return !l.ends_with("Got SYN."); });
    if (s.wantLine.empty()) {
      EXPECT_THAT(added, IsEmpty());
    } else {
      EXPECT_THAT(added, ElementsAre(s.wantLine));
    }
  }
}

TEST_F(DirectLinkTest, ServerProbesTheAddressesOfARelayedSyn) {
  const lib::AddrPort from = server.Conf(client.IP).DirectAddr;
  const std::vector<lib::AddrPort> three = {ap("192.0.2.10:5000"), ap("192.0.2.11:5001"),
                                            ap("[2001:db8::12]:5002")};
  struct row {
    const char* what;
    int series;
    bool direct;
    peer::possibleAddrs addrs;
    std::vector<lib::AddrPort> want;
  };
  const lib::AddrPort victim = three[1];
  const row rows[] = {
      {"direct SYN", 1, true, {three[0], three[1], three[2]}, {}},
      {"relayed SYN, three addresses", 2, false, {three[0], three[1], three[2]}, three},
      // A keep-alive SYN probes again: the first round may have been lost.
      {"keep-alive of the same series", 2, false, {three[0], three[1], three[2]}, three},
      {"relayed SYN, a gap ends the list", 3, false, {three[0], {}, three[2]}, {three[0]}},
      // One probe per address and SYN: a peer cannot aim the node at a victim.
      {"one address eight times",
       4,
       false,
       {victim, victim, victim, victim, victim, victim, victim, victim},
       {victim}},
      {"repeats among others",
       5,
       false,
       {three[0], victim, three[0], three[2], victim},
       {three[0], victim, three[2]}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    net.ClearRecords();
    const std::size_t before = log.Lines().size();
    inject(server, client,
           peer::packetSyn{.TraceID = laterSeries(r.series),
                           .SharedKey = {},
                           .Direct = r.direct,
                           .PossibleAddrs = r.addrs},
           from);

    std::vector<lib::AddrPort> probed;
    std::set<std::uint64_t> ids;
    for (const netDatagram& d : net.Sent()) {
      if (kindOf(d) != "PROBE") continue;
      probed.push_back(d.Dst);
      auto msg = openControl(client, server, d);
      ASSERT_TRUE(msg);
      ids.insert(peer::packetIn<peer::packetProbe>(*msg)->TraceID);
    }
    EXPECT_EQ(probed, r.want);
    EXPECT_EQ(ids.size(), r.want.size());  // each probe has a trace ID of its own
    std::vector<std::string> probing;
    for (const lib::AddrPort& a : r.want) {
      probing.push_back(
          prefix(client) +
          (r.direct ? "SERVER | DIRECT  | UP   | Probing " : "SERVER | RELAYED | UP   | Probing ") +
          a.String() + "...");
    }
    std::vector<std::string> added = log.Lines();
    added.erase(added.begin(), added.begin() + static_cast<long>(before));
    std::erase_if(added, [](const std::string& l) { return l.find("Probing") == l.npos; });
    EXPECT_EQ(added, probing);
  }
}

TEST_F(DirectLinkTest, InitWhileUpTakesTheLinkDownUntilTheNextSyn) {
  inject(server, client, peer::packetInit{.TraceID = 99, .Direct = true, .Version = 1},
         server.Conf(client.IP).DirectAddr);
  EXPECT_FALSE(server.Conf(client.IP).Up);
  net.SendData(server, client.IP, packet(1, server));
  net.Drain();
  EXPECT_EQ(count(prefix(client) + "SERVER | DIRECT  | DOWN | Cannot send: link down"), 1);

  net.Advance(8s);  // the client's keep-alive
  EXPECT_TRUE(server.Conf(client.IP).Up);
  EXPECT_EQ(count(prefix(client) + "SERVER | DIRECT  | UP   | Got SYN."), 2);
}

// The relayed keep-alive under way when a probe made the link direct can arrive after the first
// direct SYN (the LAN is quicker than the relay); it must not send the link back to the relay.
TEST_F(DirectLinkTest, SynOfAnEarlierSeriesChangesNothingUntilTheNextInit) {
  const lib::AddrPort direct = server.Conf(client.IP).DirectAddr;
  const lib::AddrPort viaRelay = ap("203.0.113.1:4001");
  peer::sharedKeyBytes key{};
  std::ranges::copy(server.Conf(client.IP).DataCipher->Key(), key.begin());
  const auto syn = [&](std::uint64_t id, bool isDirect) {
    return peer::packetSyn{.TraceID = id,
                           .SharedKey = key,
                           .Direct = isDirect,
                           .PossibleAddrs = {ap("192.0.2.10:5000")}};
  };
  struct step {
    const char* what;
    peer::controlPacket packet;
    lib::AddrPort from;
    bool wantDirect;
    bool wantUp;
    bool wantReply;  // the server sent something (an ACK, an INIT echo, probes)
  };
  const step steps[] = {
      {"relayed series", syn(laterSeries(1), false), viaRelay, false, true, true},
      {"direct series", syn(laterSeries(2), true), direct, true, true, true},
      {"late relayed keep-alive", syn(laterSeries(1), false), viaRelay, true, true, false},
      {"direct keep-alive", syn(laterSeries(2), true), direct, true, true, true},
      // A client whose trace IDs began anew (it lost its start-up count) starts with an INIT.
      {"INIT of a lower trace ID", peer::packetInit{.TraceID = 5, .Direct = true, .Version = 1},
       direct, true, false, true},
      {"SYN of a lower trace ID after it", syn(6, true), direct, true, true, true},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    net.ClearRecords();
    inject(server, client, s.packet, s.from);
    const peer::remoteConfig now = server.Conf(client.IP);
    EXPECT_EQ(now.Direct, s.wantDirect);
    EXPECT_EQ(now.Up, s.wantUp);
    if (s.wantDirect) {
      EXPECT_EQ(now.DirectAddr, direct);
    }
    EXPECT_EQ(!net.Sent().empty(), s.wantReply);
  }
}

TEST_F(DirectLinkTest, DuplicatedDatagramsStillBringTheLinkUpAndDataArrivesOnce) {
  // A fresh pair on a network that sends every datagram twice.
  Node& a = net.AddPublic(20);
  Node& b = net.AddBehindNAT(nat, 21);
  net.SetDuplicate(true);
  net.Introduce(a, b);
  net.Drain();
  ASSERT_TRUE(a.Conf(b.IP).Up);
  ASSERT_TRUE(b.Conf(a.IP).Up);

  for (std::uint8_t i = 1; i <= 5; ++i) net.SendData(b, a.IP, packet(i, b));
  net.Drain();
  EXPECT_THAT(a.TUN().Written(),
              ElementsAre(packet(1, b), packet(2, b), packet(3, b), packet(4, b), packet(5, b)));
  EXPECT_EQ(lines(prefix(b) + "SERVER | DIRECT  | UP   | Dropping data packet as duplicate").size(),
            5u);
}

// ---- The client's INIT schedule -----------------------------------------------------------------

TEST(remoteFSMClientInit, InitsDirectThenRelayedThenStartOver) {
  struct row {
    const char* what;
    bool peerPublic;
    std::vector<long> direct;   // seconds of the INITs straight to the peer
    std::vector<long> relayed;  // seconds of the INITs through the relay
    long fallbacks;
    long timeouts;
    long entries;  // "==> ClientInit"
  };
  const row rows[] = {
      // Each attempt repeats its INIT after 1, 2 and 4 s, then every 8 s; the tick at 31 s
      // finds the attempt's 30 s over.
      {"peer with a public address",
       true,
       {0, 1, 3, 7, 15, 23, 62, 63, 65, 69},
       {31, 32, 34, 38, 46, 54},
       1,
       1,
       2},
      {"peer without one",
       false,
       {},
       {0, 1, 3, 7, 15, 23, 31, 32, 34, 38, 46, 54, 62, 63, 65, 69},
       0,
       2,
       3},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    lib::CapturedLog log;
    Net net;
    // The client (9) is behind a NAT with a direct link to the relay (1); the peer never
    // answers. A peer without a public address has the lower byte, so 9 stays the client.
    Node& relay = net.AddPublic(1, {.Relay = true});
    Node& client = net.AddBehindNAT(net.AddNAT(), 9);
    Node& peer = r.peerPublic ? net.AddPublic(5) : net.AddBehindNAT(net.AddNAT(), 5);
    net.Introduce(client, relay);
    net.Drain();
    ASSERT_EQ(client.Globals().RelayHandler->Load(), &client.Slot(relay.IP));
    net.SetDropped(peer, true);
    net.ClearRecords();

    const lib::Clock::time_point t0 = net.Clock.Now();
    net.Update(client, peer.IP, std::make_shared<const m::Peer>(peer.Record()));
    net.Drain();
    const auto firstKey = client.Conf(peer.IP).DataCipher;
    net.Advance(70s);
    EXPECT_NE(client.Conf(peer.IP).DataCipher, firstKey);  // each start over makes a new key

    std::vector<long> direct, relayed;
    for (const netDatagram& d : net.Sent()) {
      if (d.From != client.IP) continue;
      if (d.Dst == peer.Addr && kindOf(d) == "INIT") direct.push_back(seconds(t0, d.At));
      if (d.Dst == relay.Addr && kindOf(d) == "relayed INIT" && d.Header().DestIP == peer.IP) {
        relayed.push_back(seconds(t0, d.At));
      }
    }
    EXPECT_EQ(direct, r.direct);
    EXPECT_EQ(relayed, r.relayed);
    const std::vector<std::string> all = log.Lines();
    EXPECT_EQ(countLine(all, prefix(peer) + "CLIENT | RELAYED | DOWN | Direct connection "
                                            "failed. Attempting indirect connection."),
              r.fallbacks);
    EXPECT_EQ(countLine(all, prefix(peer) + "CLIENT | RELAYED | DOWN | Timeout."), r.timeouts);
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [&](const std::string& l) {
                              return l.starts_with(prefix(peer)) && l.ends_with("==> ClientInit");
                            }),
              r.entries);
  }
}

// A client whose server (public, 3) never answers, so that the test plays the server's part.
// A new node starts while its server still waits for the hub to tell it the new keys: the
// first INIT is lost, and the link comes up with the repeat a second later, not eight.
TEST(remoteFSMClientInit, ServerThatLearnsOfTheClientLateAnswersItsFirstRepeat) {
  lib::CapturedLog log;
  Net net;
  Node& server = net.AddPublic(3);
  Node& client = net.AddBehindNAT(net.AddNAT(), 9);
  net.Update(client, server.IP, std::make_shared<const m::Peer>(server.Record()));
  net.Drain();
  net.Advance(500ms);
  net.Update(server, client.IP, std::make_shared<const m::Peer>(client.Record()));
  net.Drain();
  EXPECT_FALSE(client.Conf(server.IP).Up);
  net.Advance(500ms);
  EXPECT_TRUE(client.Conf(server.IP).Up);
  EXPECT_TRUE(server.Conf(client.IP).Up);
}

class SilentServerTest : public LinkTest {
 protected:
  void SetUp() override {
    net.SetDropped(server, true);
    net.Update(client, server.IP, std::make_shared<const m::Peer>(server.Record()));
    net.Drain();
  }
  // initIDs returns the trace IDs of the INITs the client sent, oldest first.
  std::vector<std::uint64_t> initIDs() const {
    std::vector<std::uint64_t> out;
    for (const netDatagram& d : net.Sent()) {
      if (d.From != client.IP || kindOf(d) != "INIT") continue;
      auto msg = openControl(server, client, d);
      if (msg) out.push_back(peer::packetIn<peer::packetInit>(*msg)->TraceID);
    }
    return out;
  }
  Node& server = net.AddPublic(3);
  Node& client = net.AddBehindNAT(net.AddNAT(), 9);
};

TEST_F(SilentServerTest, OnlyTheReplyToTheLatestInitCounts) {
  net.Advance(1s);
  const std::vector<std::uint64_t> ids = initIDs();
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_NE(ids[0], ids[1]);
  const std::string pre = prefix(server) + "CLIENT | DIRECT  | DOWN | ";

  // The reply to the first INIT comes after the second was sent.
  inject(client, server, peer::packetInit{.TraceID = ids[0], .Direct = true, .Version = 1},
         server.Addr);
  EXPECT_EQ(count(pre + "Invalid trace ID on INIT."), 1);
  EXPECT_EQ(count(pre + "==> Client"), 0);

  // The reply to the second is accepted; the version is only logged.
  inject(client, server, peer::packetInit{.TraceID = ids[1], .Direct = true, .Version = 7},
         server.Addr);
  EXPECT_EQ(count(pre + "Got INIT version 7."), 1);
  EXPECT_EQ(count(pre + "==> Client"), 1);
}

TEST_F(SilentServerTest, OnlyAnAckOfTheCurrentSynSeriesCounts) {
  inject(client, server, peer::packetInit{.TraceID = initIDs()[0], .Direct = true, .Version = 1},
         server.Addr);
  std::vector<std::uint64_t> series;
  for (const netDatagram& d : net.Sent()) {
    if (d.From != client.IP || kindOf(d) != "SYN") continue;
    auto msg = openControl(server, client, d);
    ASSERT_TRUE(msg);
    series.push_back(peer::packetIn<peer::packetSyn>(*msg)->TraceID);
  }
  ASSERT_EQ(series.size(), 1u);
  const std::string pre = prefix(server) + "CLIENT | DIRECT  | ";

  // An ACK of another series is dropped without a line and brings nothing up.
  const std::size_t before = log.Lines().size();
  inject(client, server,
         peer::packetAck{.TraceID = series[0] + 1, .ToAddr = {}, .PossibleAddrs = {}}, server.Addr);
  EXPECT_FALSE(client.Conf(server.IP).Up);
  EXPECT_THAT(linesAfter(log, before), IsEmpty());
  EXPECT_EQ(client.Slot(server.IP).LastHandshake(), std::nullopt);  // no handshake either

  inject(client, server, peer::packetAck{.TraceID = series[0], .ToAddr = {}, .PossibleAddrs = {}},
         server.Addr);
  EXPECT_TRUE(client.Conf(server.IP).Up);
  EXPECT_EQ(client.Slot(server.IP).LastHandshake(), net.Clock.Now());
  EXPECT_THAT(linesAfter(log, before), ElementsAre(pre + "UP   | Got ACK."));
}

TEST_F(SilentServerTest, ClientEnteredLateIsRestartedAtItsFirstTickWithoutTimeout) {
  net.Advance(24s);
  const std::vector<std::uint64_t> ids = initIDs();
  ASSERT_EQ(ids.size(), 6u);  // at 0, 1, 3, 7, 15 and 23 s
  inject(client, server, peer::packetInit{.TraceID = ids.back(), .Direct = true, .Version = 1},
         server.Addr);
  const std::string pre = prefix(server) + "CLIENT | DIRECT  | DOWN | ";
  ASSERT_EQ(count(pre + "==> Client"), 1);

  // No ACK comes; the first tick in Client is 32 s after the entry into ClientInit.
  net.Advance(7s);
  EXPECT_EQ(count(pre + "==> ClientInit"), 1);
  net.Advance(1s);
  EXPECT_EQ(count(pre + "==> ClientInit"), 2);
  EXPECT_EQ(count(pre + "Timeout."), 0);  // the link was never up
}

// ---- Relayed links ----------------------------------------------------------------------------

// Two nodes without public addresses (3 and 9) behind NATs of their own, and a public relay (1)
// with direct links to both. Behind these NATs (a port per destination, replies only from the
// exact address sent to) the two cannot reach each other: their link stays relayed.
class RelayedLinkTest : public LinkTest {
 protected:
  void SetUp() override {
    net.Introduce(a, relay);
    net.Introduce(b, relay);
    net.Drain();
    ASSERT_TRUE(a.Conf(relay.IP).CanRelay());
    ASSERT_TRUE(b.Conf(relay.IP).CanRelay());
    net.ClearRecords();
    net.Introduce(a, b);
    net.Drain();
  }
  static constexpr peertest::natOptions strict{.Symmetric = true, .StrictFilter = true};

  Node& relay = net.AddPublic(1, {.Relay = true});
  Node& a = net.AddBehindNAT(net.AddNAT(strict), 3);  // the server: the lower byte
  Node& b = net.AddBehindNAT(net.AddNAT(strict), 9);  // the client
};

TEST_F(RelayedLinkTest, DataTravelsThroughTheRelay) {
  const peer::remoteConfig server = a.Conf(b.IP);
  const peer::remoteConfig client = b.Conf(a.IP);
  EXPECT_TRUE(server.Up && server.Server && !server.Direct);
  EXPECT_TRUE(client.Up && !client.Server && !client.Direct);

  net.ClearRecords();
  net.SendData(a, b.IP, packet(1, a));
  net.SendData(b, a.IP, packet(2, b));
  net.Drain();
  EXPECT_THAT(b.TUN().Written(), ElementsAre(packet(1, a)));
  EXPECT_THAT(a.TUN().Written(), ElementsAre(packet(2, b)));
  // Neither packet took a direct path: each went to the relay, addressed to the other node.
  for (const netDatagram& d : net.Sent()) {
    if (d.From == a.IP || d.From == b.IP) {
      EXPECT_EQ(d.Dst, relay.Addr);
      EXPECT_EQ(d.Header().DestIP, d.From == a.IP ? b.IP : a.IP);
    }
  }

  // Keep-alives through the relay keep it up; the probes every 8 s keep failing.
  net.Advance(1min);
  EXPECT_TRUE(a.Conf(b.IP).Up && !a.Conf(b.IP).Direct);
  EXPECT_TRUE(b.Conf(a.IP).Up && !b.Conf(a.IP).Direct);
}

TEST_F(RelayedLinkTest, RelayedSynIsAnsweredThroughTheRelayWithTheRelaysAddress) {
  // The server saw the SYN come from the relay: that is its DirectAddr, unused while relayed.
  EXPECT_EQ(a.Conf(b.IP).DirectAddr, relay.Addr);
  EXPECT_EQ(count(prefix(b) + "SERVER | RELAYED | UP   | Got SYN."), 1);

  std::vector<lib::AddrPort> toAddrs;
  for (const peertest::handledMsg& m : net.Handled()) {
    if (m.Node != b.IP || m.Slot != a.IP) continue;
    if (const auto* ack = peer::packetIn<peer::packetAck>(m.Msg)) toAddrs.push_back(ack->ToAddr);
  }
  EXPECT_THAT(toAddrs, ElementsAre(relay.Addr));
  std::vector<std::string> acks;
  for (const netDatagram& d : net.Sent()) {
    if (d.From == a.IP && d.Header().DestIP == b.IP) acks.push_back(kindOf(d));
  }
  EXPECT_THAT(acks, testing::Contains("relayed ACK"));
  for (const netDatagram& d : net.Sent()) {
    if (d.From == a.IP && kindOf(d) == "relayed ACK") {
      EXPECT_EQ(d.Dst, relay.Addr);
    }
  }
  // Relayed, the client keeps the ACK's ToAddr out of its address store: it is the relay's.
  for (const lib::AddrPort& addr : b.Globals().PubAddrs->Get()) EXPECT_NE(addr, relay.Addr);
}

TEST_F(RelayedLinkTest, EveryOfferedAddressIsProbedAndAnEchoSwitchesToIt) {
  // The server offers two addresses: the one the relay saw and one made up here.
  const lib::AddrPort extra = ap("192.0.2.77:7777");
  const lib::AddrPort seen = a.Globals().PubAddrs->Get()[0];
  ASSERT_TRUE(seen.IsValid());
  a.Globals().PubAddrs->Store(extra);
  net.ClearRecords();
  const std::size_t before = log.Lines().size();
  net.Advance(8s);  // keep-alive SYN, ACK with both addresses, two probes

  std::map<lib::AddrPort, std::uint64_t> probes;
  for (const netDatagram& d : net.Sent()) {
    if (d.From != b.IP || kindOf(d) != "PROBE") continue;
    auto msg = openControl(a, b, d);
    ASSERT_TRUE(msg);
    probes[d.Dst] = peer::packetIn<peer::packetProbe>(*msg)->TraceID;
  }
  ASSERT_EQ(probes.size(), 2u);
  ASSERT_TRUE(probes.contains(extra));
  ASSERT_TRUE(probes.contains(seen));
  EXPECT_NE(probes[extra], probes[seen]);  // a trace ID of its own each
  const std::string pre = prefix(a) + "CLIENT | RELAYED | UP   | ";
  EXPECT_THAT(linesAfter(log, before, prefix(a)),
              testing::UnorderedElementsAre(pre + "Probing " + extra.String() + "...",
                                            pre + "Probing " + seen.String() + "..."));

  // The SYN series so far, as the ACKs carry it back.
  std::set<std::uint64_t> series;
  for (const peertest::handledMsg& m : net.Handled()) {
    const auto* ack = peer::packetIn<peer::packetAck>(m.Msg);
    if (m.Node == b.IP && m.Slot == a.IP && ack != nullptr) series.insert(ack->TraceID);
  }
  ASSERT_FALSE(series.empty());

  // An echo of one probe makes the link direct at that address, whatever its source.
  net.ClearRecords();
  inject(b, a, peer::packetProbe{probes[extra]}, ap("198.51.100.1:1234"));
  const peer::remoteConfig c = b.Conf(a.IP);
  EXPECT_TRUE(c.Up && c.Direct);
  EXPECT_EQ(c.DirectAddr, extra);
  EXPECT_EQ(
      count(prefix(a) + "CLIENT | DIRECT  | UP   | Successful probe to " + extra.String() + "."),
      1);
  // A SYN follows straight to that address, in a series of its own.
  std::vector<std::uint64_t> syns;
  for (const netDatagram& d : net.Sent()) {
    if (d.From != b.IP || d.Dst != extra || kindOf(d) != "SYN") continue;
    auto msg = openControl(a, b, d);
    ASSERT_TRUE(msg);
    syns.push_back(peer::packetIn<peer::packetSyn>(*msg)->TraceID);
  }
  ASSERT_EQ(syns.size(), 1u);
  EXPECT_FALSE(series.contains(syns[0]));

  // Direct now, the echo of the other probe, still unexpired, changes nothing.
  inject(b, a, peer::packetProbe{probes[seen]}, seen);
  EXPECT_EQ(b.Conf(a.IP).DirectAddr, extra);
  EXPECT_EQ(
      count(prefix(a) + "CLIENT | DIRECT  | UP   | Successful probe to " + seen.String() + "."), 0);
}

// Each row is a fresh network: a probe echo switches the link for good.
TEST(remoteFSMProbes, EchoMakesTheLinkDirectAtTheProbedAddressUntilItExpires) {
  struct row {
    const char* what;
    lib::Clock::duration after;  // from the probe to its echo
    bool direct;
  };
  const row rows[] = {{"after 8 s", 8s, true}, {"after 9 s", 9s, false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    lib::CapturedLog log;
    Net net;
    constexpr peertest::natOptions strict{.Symmetric = true, .StrictFilter = true};
    Node& relay = net.AddPublic(1, {.Relay = true});
    Node& a = net.AddBehindNAT(net.AddNAT(strict), 3);
    Node& b = net.AddBehindNAT(net.AddNAT(strict), 9);
    net.Introduce(a, relay);
    net.Introduce(b, relay);
    net.Drain();
    net.ClearRecords();
    net.Introduce(a, b);
    net.Drain();

    // The probe the client sent on the first ACK, and its trace ID.
    std::optional<std::pair<netDatagram, std::uint64_t>> probe;
    for (const netDatagram& d : net.Sent()) {
      if (d.From == b.IP && kindOf(d) == "PROBE") {
        auto msg = openControl(a, b, d);
        ASSERT_TRUE(msg);
        probe.emplace(d, peer::packetIn<peer::packetProbe>(*msg)->TraceID);
      }
    }
    ASSERT_TRUE(probe);
    const lib::AddrPort probed = probe->first.Dst;

    net.Advance(r.after);
    // The echo comes from another port than the probed one, as a NAT may make it.
    const lib::AddrPort echoFrom{probed.addr, static_cast<std::uint16_t>(probed.port + 1)};
    ASSERT_TRUE(b.Slot(a.IP).messages.TryPut(
        peer::controlMsg{a.IP, echoFrom, peer::packetProbe{probe->second}}));
    net.Drain();

    const peer::remoteConfig c = b.Conf(a.IP);
    EXPECT_EQ(c.Direct, r.direct);
    const std::string line =
        prefix(a) + "CLIENT | DIRECT  | UP   | Successful probe to " + probed.String() + ".";
    EXPECT_EQ(countLine(log.Lines(), line), r.direct ? 1 : 0);
    if (!r.direct) continue;
    EXPECT_EQ(c.DirectAddr, probed);

    // Once direct, echoes change nothing.
    ASSERT_TRUE(b.Slot(a.IP).messages.TryPut(
        peer::controlMsg{a.IP, ap("192.0.2.1:1"), peer::packetProbe{probe->second}}));
    net.Drain();
    EXPECT_EQ(b.Conf(a.IP).DirectAddr, probed);
  }
}

// Two nodes behind NATs that let replies in from any port of an IP address sent to; the
// server's NAT uses a port per destination, so its echo leaves from another port than the one
// the client probed.
TEST(remoteFSMProbes, RelayedProbeReplyWithRewrittenPortStillSwitches) {
  lib::CapturedLog log;
  Net net;
  Node& relay = net.AddPublic(1, {.Relay = true});
  Node& a = net.AddBehindNAT(net.AddNAT({.Symmetric = true}), 3);
  Node& b = net.AddBehindNAT(net.AddNAT(), 9);
  net.Introduce(a, relay);
  net.Introduce(b, relay);
  net.Drain();
  const lib::AddrPort aSeen = a.Globals().PubAddrs->Get()[0];  // as the relay saw a
  ASSERT_TRUE(aSeen.IsValid());
  net.ClearRecords();

  net.Introduce(a, b);
  net.Drain();

  // The client probed a's reported address and took the echo, which came from another port.
  const peer::remoteConfig client = b.Conf(a.IP);
  EXPECT_TRUE(client.Up);
  EXPECT_TRUE(client.Direct);
  EXPECT_EQ(client.DirectAddr, aSeen);
  std::vector<lib::AddrPort> echoSources;
  for (const peertest::handledMsg& m : net.Handled()) {
    if (m.Node == b.IP && m.Slot == a.IP && peer::packetIn<peer::packetProbe>(m.Msg)) {
      echoSources.push_back(std::get<peer::controlMsg>(m.Msg).SrcAddr);
    }
  }
  ASSERT_FALSE(echoSources.empty());
  EXPECT_EQ(echoSources[0].addr, aSeen.addr);
  EXPECT_NE(echoSources[0].port, aSeen.port);
  EXPECT_EQ(countLine(log.Lines(), prefix(a) + "CLIENT | DIRECT  | UP   | Successful probe to " +
                                       aSeen.String() + "."),
            1);

  // The server follows with the direct SYN; data now goes straight between the NATs.
  EXPECT_TRUE(a.Conf(b.IP).Up && a.Conf(b.IP).Direct);
  net.ClearRecords();
  net.SendData(b, a.IP, packet(1, b));
  net.SendData(a, b.IP, packet(2, a));
  net.Drain();
  EXPECT_THAT(a.TUN().Written(), ElementsAre(packet(1, b)));
  EXPECT_THAT(b.TUN().Written(), ElementsAre(packet(2, a)));
  for (const netDatagram& d : net.Sent()) EXPECT_NE(d.Dst, relay.Addr);
}

// relayedLANPair adds a relay and two nodes a (byte 3) and b (byte 9) behind one NAT that does
// not hairpin, and links each pair: a and b through the relay.
struct lanPair {
  Node& relay;
  Node& a;
  Node& b;
};
lanPair relayedLANPair(Net& net) {
  Node& relay = net.AddPublic(1, {.Relay = true});
  const int lan = net.AddNAT();
  Node& a = net.AddBehindNAT(lan, 3);
  Node& b = net.AddBehindNAT(lan, 9);
  net.Introduce(a, relay);
  net.Introduce(b, relay);
  net.Drain();
  net.Introduce(a, b);
  net.Drain();
  return {relay, a, b};
}

// Two nodes behind one NAT that does not hairpin: they cannot reach each other's outside
// addresses, only their LAN addresses, which a LAN announcement tells.
TEST(remoteFSMLocalDiscovery, AnnouncementIsProbedAtThePeersPortWhileRelayed) {
  lib::CapturedLog log;
  Net net;
  auto [relay, a, b] = relayedLANPair(net);
  ASSERT_TRUE(b.Conf(a.IP).Up);
  ASSERT_FALSE(b.Conf(a.IP).Direct);

  // The server ignores announcements; the relayed client probes a's LAN address at a's port,
  // not at the announcement's source port.
  const std::size_t before = log.Lines().size();
  net.Announce(b, a, 54321);
  net.Drain();
  EXPECT_EQ(log.Lines().size(), before);
  net.Announce(a, b, 54321);
  net.Drain();
  const std::string pre = prefix(a) + "CLIENT | ";
  EXPECT_EQ(countLine(log.Lines(), pre + "RELAYED | UP   | Probing " + a.Addr.String() + "..."), 1);
  EXPECT_EQ(
      countLine(log.Lines(), pre + "DIRECT  | UP   | Successful probe to " + a.Addr.String() + "."),
      1);
  EXPECT_EQ(b.Conf(a.IP).DirectAddr, a.Addr);

  // Direct, announcements are ignored.
  const std::size_t direct = log.Lines().size();
  net.Announce(a, b, 54321);
  net.Drain();
  EXPECT_EQ(log.Lines().size(), direct);

  net.SendData(b, a.IP, packet(1, b));
  net.Drain();
  EXPECT_THAT(a.TUN().Written(), ElementsAre(packet(1, b)));
}

// Announcements repeat, and anyone on the LAN can replay them or send them from many
// addresses: an address with an unexpired probe gets no other, and the record of unexpired
// probes stays bounded.
TEST(remoteFSMLocalDiscovery, ProbesForAnnouncementsAreBounded) {
  lib::CapturedLog log;
  Net net;
  auto [relay, a, b] = relayedLANPair(net);
  ASSERT_TRUE(b.Conf(a.IP).Up);
  ASSERT_FALSE(b.Conf(a.IP).Direct);
  net.SetDropped(a, true);  // no probe is answered: b's link stays relayed

  auto pkt = peer::createLocalDiscoveryPacket(a.IP, a.Keys.PrivSignKey);
  ASSERT_OK(pkt);
  const std::optional<peer::Header> h = peer::headerFromLocalDiscoveryPacket(*pkt);
  auto announce = [&](lib::AddrPort src) {
    std::array<std::uint8_t, peer::bufferSize> buf{};
    std::copy(pkt->begin(), pkt->end(), buf.begin());
    b.Slot(a.IP).HandleLocalDiscoveryPacket(*h, src, buf, pkt->size());
    net.Drain();
  };
  auto probing = [&] {
    const std::vector<std::string> lines = log.Lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("Probing 192.168.") != std::string::npos;
    });
  };
  auto lanAddr = [](int i) {
    return ap(fmt::format("192.168.{}.{}:{}", 100 + i / 250, 1 + i % 250, 40000 + i).c_str());
  };

  const long before = probing();
  for (int i = 0; i < 20; ++i) announce(lanAddr(0));
  EXPECT_EQ(probing() - before, 1);  // the same source: one probe while it is unexpired

  // Many sources: probes stop when the record is full (it may also hold the probes of the
  // ACKs' addresses).
  for (int i = 1; i < 500; ++i) announce(lanAddr(i));
  EXPECT_LE(probing() - before, static_cast<long>(peer::maxProbes));
  EXPECT_GE(probing() - before, static_cast<long>(peer::maxProbes) - 8);

  // Once the records expire, announcements are probed again.
  net.Advance(std::chrono::seconds(9));
  const long afterExpiry = probing();
  announce(lanAddr(0));
  EXPECT_EQ(probing() - afterExpiry, 1);
}

// ---- Peer updates -----------------------------------------------------------------------------

TEST(remoteFSMPeerUpdates, NewRecordTakesTheLinkDownAtOnceAndOutOfTheRelayHandler) {
  lib::CapturedLog log;
  Net net;
  Node& relay = net.AddPublic(1, {.Relay = true});
  Node& client = net.AddBehindNAT(net.AddNAT(), 9);
  net.Introduce(client, relay);
  net.Drain();
  const peer::relayHandler& relays = *client.Globals().RelayHandler;
  ASSERT_EQ(relays.Load(), &client.Slot(relay.IP));

  // The update alone, before any message of the new handshake.
  net.Update(client, relay.IP, std::make_shared<const m::Peer>(relay.Record(2)));
  ASSERT_TRUE(client.Machine(relay.IP).Step());
  EXPECT_FALSE(client.Conf(relay.IP).Up);
  EXPECT_EQ(relays.Load(), nullptr);
  EXPECT_TRUE(log.Contains("Removing relay 1..."));
  net.SendData(client, relay.IP, packet(1, client));
  EXPECT_TRUE(log.Contains(prefix(relay) + "CLIENT | DIRECT  | DOWN | Cannot send: link down"));

  // The new handshake brings it back as relay.
  net.Drain();
  EXPECT_TRUE(client.Conf(relay.IP).Up);
  EXPECT_EQ(relays.Load(), &client.Slot(relay.IP));
  EXPECT_EQ(countLine(log.Lines(), "Setting Relay: node1"), 2);
}

TEST(remoteFSMPeerUpdates, NullRecordInAnyStateLeavesTheZeroSnapshotAndStopsTicks) {
  struct row {
    const char* what;
    bool serverAnswers;  // else the client stays in ClientInit
    bool onServer;       // the null record goes to the server's slot, else the client's
  };
  const row rows[] = {
      {"Server", true, true}, {"Client", true, false}, {"ClientInit", false, false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    lib::CapturedLog log;
    Net net;
    Node& server = net.AddPublic(3);
    Node& client = net.AddBehindNAT(net.AddNAT(), 9);
    net.SetDropped(server, !r.serverAnswers);
    net.Introduce(server, client);
    net.Drain();
    Node& n = r.onServer ? server : client;
    const std::uint8_t slot = r.onServer ? client.IP : server.IP;

    const std::size_t before = log.Lines().size();
    net.Update(n, slot, nullptr);
    ASSERT_TRUE(n.Slot(slot).messages.TryPut(peer::pingTimerMsg{}));  // a tick already queued
    net.Drain();
    const peer::remoteConfig c = n.Conf(slot);
    EXPECT_FALSE(c.Up || c.Server || c.Direct);
    EXPECT_FALSE(c.DirectAddr.IsValid());
    EXPECT_FALSE(c.ControlCipher || c.DataCipher || c.Peer);
    EXPECT_THAT(linesAfter(log, before, prefix(slot, "")),
                ElementsAre(noPeer(slot) + "Unexpected ping"));

    // No more ticks: a minute later the slot has logged and sent nothing more. The other end
    // is cut off, or its messages would reach a slot that cannot open them.
    net.SetDropped(r.onServer ? client : server, true);
    const std::size_t after = log.Lines().size();
    net.ClearRecords();
    net.Advance(1min);
    EXPECT_THAT(linesAfter(log, after, prefix(slot, "")), IsEmpty());
    for (const netDatagram& d : net.Sent()) EXPECT_FALSE(d.From == n.IP);
  }
}

TEST(remoteFSMPeerUpdates, RecordWithoutAUsableKeyLeavesTheSlotDisconnected) {
  struct row {
    const char* what;
    std::optional<m::Bytes> localPrivKey;  // replaces the node's own key
    std::optional<m::Bytes> peerPubKey;    // replaces the key in the peer's record
    bool upFirst;                          // a good record brought the link up before
    std::string wantLine;
  };
  const m::Bytes short31(std::vector<std::uint8_t>(31, 1));
  const row rows[] = {
      {"peer key of 31 bytes",
       {},
       short31,
       false,
       "Invalid peer key: invalid public key length: 31"},
      {"peer key missing", {}, m::Bytes(), false, "Invalid peer key: invalid public key length: 0"},
      {"local key of 31 bytes",
       short31,
       {},
       false,
       "Invalid peer key: invalid private key length: 31"},
      {"a link that was up", {}, short31, true, "Invalid peer key: invalid public key length: 31"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    lib::CapturedLog log;
    Net net;
    Node& server = net.AddPublic(3);
    Node& client = net.AddBehindNAT(net.AddNAT(), 9, {.PrivKey = r.localPrivKey});
    if (r.upFirst) {
      net.Introduce(server, client);
      net.Drain();
      ASSERT_TRUE(client.Conf(server.IP).Up);
    }
    m::Peer rec = server.Record(2);
    if (r.peerPubKey) rec.PubKey = *r.peerPubKey;

    const std::size_t before = log.Lines().size();
    net.ClearRecords();
    net.Update(client, server.IP, std::make_shared<const m::Peer>(rec));
    net.Advance(1min);  // ticks would show now
    const peer::remoteConfig c = client.Conf(server.IP);
    EXPECT_FALSE(c.Up || c.Server || c.Direct || c.ControlCipher || c.DataCipher || c.Peer);
    EXPECT_THAT(linesAfter(log, before, prefix(3, "")), ElementsAre(noPeer(3) + r.wantLine));
    // The ticks are stopped: nothing went to the peer after the update.
    for (const netDatagram& d : net.Sent()) {
      if (d.From == client.IP) {
        EXPECT_NE(d.Dst, server.Addr);
      }
    }
  }
}

// ---- Unexpected messages ----------------------------------------------------------------------

TEST_F(DirectLinkTest, UnexpectedMessagesAreLoggedAndChangeNothing) {
  // A third node whose slot 3 knows nobody (Disconnected), and one stuck in ClientInit.
  Node& idle = net.AddPublic(30);
  Node& waiting = net.AddBehindNAT(nat, 31);
  net.SetDropped(waiting, true);
  net.Update(waiting, server.IP, std::make_shared<const m::Peer>(server.Record()));
  net.Drain();

  const lib::AddrPort src = server.Addr;
  const peer::controlPacket init = peer::packetInit{.TraceID = 5, .Direct = true, .Version = 1};
  const peer::controlPacket syn = peer::packetSyn{.TraceID = 6};
  const peer::controlPacket ack = peer::packetAck{.TraceID = 7, .ToAddr = {}, .PossibleAddrs = {}};
  const peer::controlPacket probe = peer::packetProbe{.TraceID = 8};
  const peer::controlPacket discovery = peer::packetLocalDiscovery{};
  const std::string serverPre = prefix(client) + "SERVER | DIRECT  | UP   | ";
  const std::string initPre = prefix(server) + "CLIENT | DIRECT  | DOWN | ";
  const std::string clientPre = prefix(server) + "CLIENT | DIRECT  | UP   | ";
  struct row {
    Node* node;
    std::uint8_t slot;
    std::optional<peer::controlPacket> packet;  // none: a tick
    std::string want;                           // empty: nothing
  };
  const row rows[] = {
      {&idle, 3, std::nullopt, noPeer(3) + "Unexpected ping"},
      {&idle, 3, init, noPeer(3) + "Unexpected INIT"},
      {&idle, 3, syn, noPeer(3) + "Unexpected SYN"},
      {&idle, 3, ack, noPeer(3) + "Unexpected ACK"},
      {&idle, 3, probe, noPeer(3) + "Unexpected probe"},
      {&idle, 3, discovery, ""},
      {&server, 9, ack, serverPre + "Unexpected ACK"},
      {&server, 9, discovery, ""},
      {&waiting, 3, ack, initPre + "Unexpected ACK"},
      {&waiting, 3, syn, initPre + "Unexpected SYN"},
      {&waiting, 3, probe, ""},
      {&waiting, 3, discovery, ""},
      {&client, 3, init, clientPre + "Ignoring message: {3 203.0.113.3:4003 {5 true 1}}"},
      {&client, 3, syn,
       clientPre + "Ignoring message: {3 203.0.113.3:4003 {6 [32 bytes] false []}}"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message()
                 << "node " << int{r.node->IP} << ", "
                 << (r.packet ? fsmMsgValues(peer::controlMsg{3, src, *r.packet}) : "tick"));
    const peer::remoteConfig was = r.node->Conf(r.slot);
    const std::size_t before = log.Lines().size();
    if (r.packet) {
      ASSERT_TRUE(r.node->Slot(r.slot).messages.TryPut(peer::controlMsg{3, src, *r.packet}));
    } else {
      ASSERT_TRUE(r.node->Slot(r.slot).messages.TryPut(peer::pingTimerMsg{}));
    }
    ASSERT_TRUE(r.node->Machine(r.slot).Step());  // this message alone
    std::vector<std::string> added = log.Lines();
    added.erase(added.begin(), added.begin() + static_cast<long>(before));
    if (r.want.empty()) {
      EXPECT_THAT(added, IsEmpty());
    } else {
      EXPECT_THAT(added, ElementsAre(r.want));
    }
    const peer::remoteConfig now = r.node->Conf(r.slot);
    EXPECT_EQ(now.Up, was.Up);
    EXPECT_EQ(now.Direct, was.Direct);
    EXPECT_EQ(now.DirectAddr, was.DirectAddr);
    EXPECT_EQ(now.DataCipher, was.DataCipher);
  }
}

// ---- Message text -----------------------------------------------------------------------------

TEST(fsmMsgText, ValuesAndDetailsNeverShowKeyBytes) {
  peer::sharedKeyBytes key;
  key.fill(0xAB);
  const auto rec = std::make_shared<const m::Peer>(
      m::Peer{.PeerIP = 9,
              .Version = 4,
              .Name = "web1",
              .PublicIP = m::Bytes{192, 0, 2, 9},
              .Port = 4009,
              .PubKey = m::Bytes(std::vector<std::uint8_t>(32, 1))});
  struct row {
    peer::fsmMsg msg;
    std::string values;
    std::string details;
  };
  const row rows[] = {
      {peer::pingTimerMsg{}, "{}", "peer.pingTimerMsg{}"},
      {peer::peerUpdateMsg{}, "{<nil>}", "peer.peerUpdateMsg{Peer:nil}"},
      {peer::peerUpdateMsg{rec}, "{&{9 4 web1 192.0.2.9 4009 false [32 bytes] [0 bytes]}}",
       "peer.peerUpdateMsg{Peer:&m.Peer{PeerIP:9, Version:4, Name:\"web1\", PublicIP:192.0.2.9, "
       "Port:4009, Relay:false, PubKey:[32 bytes], PubSignKey:[0 bytes]}}"},
      {peer::controlMsg{9, ap("192.0.2.1:5"), peer::packetInit{7, true, 1}},
       "{9 192.0.2.1:5 {7 true 1}}",
       "peer.controlMsg{SrcIP:9, SrcAddr:192.0.2.1:5, Packet:peer.packetInit{TraceID:7, "
       "Direct:true, Version:1}}"},
      {peer::controlMsg{9, ap("192.0.2.1:5"),
                        peer::packetSyn{7, key, false, {ap("192.0.2.2:6"), ap("[2001:db8::1]:7")}}},
       "{9 192.0.2.1:5 {7 [32 bytes] false [192.0.2.2:6 [2001:db8::1]:7]}}",
       "peer.controlMsg{SrcIP:9, SrcAddr:192.0.2.1:5, Packet:peer.packetSyn{TraceID:7, "
       "SharedKey:[32 bytes], Direct:false, PossibleAddrs:[192.0.2.2:6 [2001:db8::1]:7]}}"},
      {peer::controlMsg{9, {}, peer::packetAck{7, {}, {}}}, "{9 none {7 none []}}",
       "peer.controlMsg{SrcIP:9, SrcAddr:none, Packet:peer.packetAck{TraceID:7, ToAddr:none, "
       "PossibleAddrs:[]}}"},
      {peer::controlMsg{9, ap("192.0.2.1:5"), peer::packetProbe{7}}, "{9 192.0.2.1:5 {7}}",
       "peer.controlMsg{SrcIP:9, SrcAddr:192.0.2.1:5, Packet:peer.packetProbe{TraceID:7}}"},
      {peer::controlMsg{9, ap("192.0.2.1:5"), peer::packetLocalDiscovery{}}, "{9 192.0.2.1:5 {}}",
       "peer.controlMsg{SrcIP:9, SrcAddr:192.0.2.1:5, Packet:peer.packetLocalDiscovery{}}"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.values);
    EXPECT_EQ(peer::fsmMsgValues(r.msg), r.values);
    EXPECT_EQ(peer::fsmMsgDetails(r.msg), r.details);
    EXPECT_EQ(peer::fsmMsgDetails(r.msg).find("171"), std::string::npos);  // 0xAB
    EXPECT_EQ(peer::fsmMsgDetails(r.msg).find("ab"), std::string::npos);
  }
}

// ---- Concurrency ------------------------------------------------------------------------------

// discardLog swallows the lines of a test that logs too much to keep (links going down and up).
class discardLog {
 public:
  discardLog() : previous(lib::SetLogSink([](std::string_view) {})) {}
  ~discardLog() { lib::SetLogSink(std::move(previous)); }
  discardLog(const discardLog&) = delete;
  discardLog& operator=(const discardLog&) = delete;

 private:
  lib::LogSink previous;
};

// Two public nodes, every machine on a thread of its own, the receive path on the network's
// delivery thread, the interface path on a sender thread, and peer updates from the test
// thread that make both machines republish snapshots while packets are sealed and opened.
TEST(remoteFSMConcurrent, DataFlowsWhileUpdatesRepublishSnapshots) {
  discardLog quiet;
  Net net(Net::mode::threaded);
  Node& a = net.AddPublic(1);
  Node& b = net.AddPublic(2);
  net.Start();
  net.Introduce(a, b);
  const auto bothUp = [&] { return a.Conf(b.IP).Up && b.Conf(a.IP).Up; };
  ASSERT_TRUE(basetest::WaitFor(bothUp, 10s));

  std::atomic<bool> stop{false};
  std::atomic<std::uint32_t> sentCount{0};
  std::jthread sender([&] {
    bytes p = packet(0, b, 0);
    for (std::uint32_t seq = 1; !stop.load(); ++seq) {
      std::memcpy(p.data() + 20, &seq, sizeof seq);
      net.SendData(b, a.IP, p);
      sentCount.store(seq);
      // Leave the control messages room on the network: a full queue would drop them and
      // hold a handshake up until the next tick, 8 s later.
      while (net.Pending() > 256) std::this_thread::yield();
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  for (std::int64_t version = 2; std::chrono::steady_clock::now() < deadline; ++version) {
    net.Update(a, b.IP, std::make_shared<const m::Peer>(b.Record(version)));
    net.Update(b, a.IP, std::make_shared<const m::Peer>(a.Record(version)));
    std::this_thread::sleep_for(20ms);
  }
  stop.store(true);
  sender.join();

  // The link settles, and a packet sent now still gets through.
  ASSERT_TRUE(basetest::WaitFor(bothUp, 20s));
  const bytes last = packet(0xFF, b, 0xFF);
  ASSERT_TRUE(basetest::WaitFor(
      [&] {
        net.SendData(b, a.IP, last);
        std::this_thread::sleep_for(5ms);
        const auto got = a.TUN().Written();
        return std::find(got.begin(), got.end(), last) != got.end();
      },
      10s));
  net.Stop();

  // Packets arrived, and none twice.
  std::set<std::uint32_t> seen;
  std::size_t data = 0;
  for (const bytes& p : a.TUN().Written()) {
    if (p == last) continue;
    std::uint32_t seq = 0;
    std::memcpy(&seq, p.data() + 20, sizeof seq);
    EXPECT_TRUE(seen.insert(seq).second) << "packet " << seq << " arrived twice";
    ++data;
  }
  EXPECT_GT(data, 0u);
  EXPECT_GT(sentCount.load(), 0u);
}

}  // namespace
