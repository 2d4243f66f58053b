#include "peer/replay_floors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "lib/base/basetest/error_matchers.hpp"
#include "lib/base/basetest/temp_dir.hpp"
#include "lib/base/log.hpp"
#include "lib/base/os.hpp"
#include "peer/link/linktest/local_node.hpp"
#include "peer/link/remote.hpp"
#include "peer/wire/wiretest/wire.hpp"

namespace {

using peertest::ap;
using peertest::bytes;
using peertest::ipv4From;
using peertest::localNode;
using peertest::remotePeer;
using testing::ElementsAre;

constexpr std::uint8_t localIP = 5;
const lib::AddrPort from = ap("192.0.2.9:5009");

template <class P>
bytes marshal(const P& p) {
  std::array<std::uint8_t, peer::bufferSize> b{};
  return peertest::toBytes(p.Marshal(b));
}

peer::Remote::replayFloor floorOf(const remotePeer& p, std::uint64_t counter) {
  peer::Remote::replayFloor f{.Counter = counter};
  std::copy_n(p.record->PubKey.begin(), peer::peerKeySize, f.Key.begin());
  return f;
}

// A restarted node: the slot of peer 9 got the floor the previous run stored, and the link is
// up again with the peer's unchanged keys (the server re-adopted the client's data key).
TEST(replayFloor, RestoredFloorRefusesTheEarlierRunsCounters) {
  localNode nd(localIP);
  const remotePeer p = nd.newPeer(9, "web9");
  nd.slot(9).RestoreFloor(floorOf(p, 5000));
  nd.slot(9).updateConf(nd.upConf(p, from));

  const bytes probe = marshal(peer::packetProbe{.TraceID = 1});
  lib::CapturedLog log;
  nd.receive(p.sealData(4000, ipv4From(9, 60), localIP), from);  // recorded long ago
  nd.receive(p.sealData(5000, ipv4From(9, 61), localIP), from);  // the last one accepted
  nd.receive(p.sealControl(4999, probe, localIP), from);
  nd.receive(p.sealData(5001, ipv4From(9, 62), localIP), from);  // new
  nd.receive(p.sealControl(5002, probe, localIP), from);
  EXPECT_THAT(nd.tun.Written(), ElementsAre(ipv4From(9, 62)));
  EXPECT_EQ(nd.slot(9).messages.Size(), 1u);
  ASSERT_EQ(log.Lines().size(), 3u);
  EXPECT_THAT(log.Lines()[0], testing::EndsWith("Dropping data packet as duplicate: 4000"));
  EXPECT_THAT(log.Lines()[2], testing::EndsWith("Dropping control packet as duplicate: 4999"));

  const std::optional<peer::Remote::replayFloor> f = nd.slot(9).AcceptedFloor();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Counter, 5002u);
  EXPECT_EQ(f->Key, floorOf(p, 0).Key);
}

// A peer that registered again has new keys, and its counters may start over below the old
// floor: its first datagram that opens under the new key starts a fresh window.
TEST(replayFloor, NewPeerKeysStartAFreshWindow) {
  localNode nd(localIP);
  const remotePeer old = nd.newPeer(9, "web9");
  const remotePeer renewed = nd.newPeer(9, "web9");
  nd.slot(9).RestoreFloor(floorOf(old, 3ull << 48));
  nd.slot(9).updateConf(nd.upConf(renewed, from));

  nd.receive(renewed.sealData((1ull << 48) + 2, ipv4From(9, 60), localIP), from);
  nd.receive(renewed.sealData((1ull << 48) + 2, ipv4From(9, 60), localIP), from);
  EXPECT_THAT(nd.tun.Written(), ElementsAre(ipv4From(9, 60)));
  const std::optional<peer::Remote::replayFloor> f = nd.slot(9).AcceptedFloor();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Counter, (1ull << 48) + 2);
  EXPECT_EQ(f->Key, floorOf(renewed, 0).Key);
}

// A server whose link is down adopts it from the client's next SYN: whatever the client sent
// before that SYN, and the node never saw, cannot be played in afterwards.
TEST(replayFloor, SynThatAdoptsTheLinkRefusesEverythingBeforeIt) {
  struct row {
    const char* name;
    bool server, up;
    bool earlierRefused;
  };
  const row rows[] = {
      {"server, down: the SYN adopts the link", true, false, true},
      {"server, up: a keep-alive", true, true, false},
      {"client", false, false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    localNode nd(localIP);
    const remotePeer p = nd.newPeer(9, "web9");
    peer::remoteConfig c = nd.upConf(p, from);
    c.Server = r.server;
    c.Up = r.up;
    nd.slot(9).updateConf(c);
    nd.receive(p.sealData(1000, ipv4From(9, 60), localIP), from);
    nd.receive(p.sealControl(1100, marshal(peer::packetSyn{.TraceID = 7}), localIP), from);
    // Sent before the SYN, never seen here: a SYN to another address and a data packet.
    nd.receive(p.sealControl(1090, marshal(peer::packetSyn{.TraceID = 6}), localIP),
               ap("203.0.113.66:4444"));
    nd.receive(p.sealData(1095, ipv4From(9, 61), localIP), from);
    nd.receive(p.sealData(1101, ipv4From(9, 62), localIP), from);
    if (r.earlierRefused) {
      EXPECT_THAT(nd.tun.Written(), ElementsAre(ipv4From(9, 60), ipv4From(9, 62)));
      EXPECT_EQ(nd.slot(9).messages.Size(), 1u);
    } else {
      EXPECT_THAT(nd.tun.Written(), ElementsAre(ipv4From(9, 60), ipv4From(9, 61), ipv4From(9, 62)));
      EXPECT_EQ(nd.slot(9).messages.Size(), 2u);
    }
  }
}

TEST(replayFloor, DocumentRoundTripsAndRefusesWrongTypes) {
  const std::vector<peer::storedFloor> floors = {
      {.PeerIP = 2, .PubKey = m::Bytes{1, 2, 3}, .Counter = 844424930131970},
      {.PeerIP = 255,
       .PubKey = m::Bytes(std::vector<std::uint8_t>{}),
       .Counter = 18446744073709551614u},
  };
  const std::string doc = peer::EncodeReplayFloors(floors);
  EXPECT_EQ(doc, R"({"Peers":[{"PeerIP":2,"PubKey":"AQID","Counter":844424930131970},)"
                 R"({"PeerIP":255,"PubKey":"","Counter":18446744073709551614}]})");
  lib::Result<std::vector<peer::storedFloor>> back = peer::DecodeReplayFloors(doc);
  ASSERT_OK(back);
  EXPECT_EQ(*back, floors);

  for (const char* bad :
       {R"({"Peers":[{"PeerIP":2,"Counter":-1}]})", R"({"Peers":[{"PeerIP":256,"Counter":1}]})",
        R"({"Peers":[{"PeerIP":2,"Counter":1.5}]})", R"({"Peers":{}})",
        R"({"Peers":[{"PeerIP":2,"PubKey":7}]})", "[]", ""}) {
    EXPECT_THAT(peer::DecodeReplayFloors(bad), testing::Not(basetest::IsOk())) << bad;
  }
}

// The writer stores at most once a second when the floors moved, and a flush stores what
// moved since at once; the next start restores exactly what was stored.
TEST(replayFloor, WriterStoresChangesOnceASecondAndFlushesOnStop) {
  basetest::TempDir dir("replay-floors");
  const std::string path = dir.File("received_counters.json");
  localNode nd(localIP);
  const remotePeer p = nd.newPeer(9, "web9");
  nd.slot(9).updateConf(nd.upConf(p, from));
  peer::replayFloorWriter w(nd.g, path);

  EXPECT_FALSE(w.Step());  // nothing accepted yet: nothing to store
  nd.receive(p.sealData(100, ipv4From(9, 60), localIP), from);
  EXPECT_TRUE(w.Step());
  nd.receive(p.sealData(101, ipv4From(9, 60), localIP), from);
  EXPECT_FALSE(w.Step());  // within the second
  nd.clock.Advance(std::chrono::milliseconds(999));
  EXPECT_FALSE(w.Step());
  nd.clock.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(w.Step());
  nd.clock.Advance(std::chrono::seconds(5));
  EXPECT_FALSE(w.Step());  // unchanged
  nd.receive(p.sealData(102, ipv4From(9, 60), localIP), from);
  ASSERT_OK(w.Flush());

  auto [floors, err] = peer::loadReplayFloors(path);
  ASSERT_OK(err);
  ASSERT_EQ(floors.size(), 1u);
  EXPECT_EQ(floors[0].PeerIP, 9);
  EXPECT_EQ(floors[0].Counter, 102u);
  EXPECT_EQ(floors[0].PubKey, p.record->PubKey);

  // The next run: the floor of 102 holds, and the local byte is never restored.
  localNode next(localIP);
  next.slot(9).updateConf(next.upConf(p, from));
  floors.push_back({.PeerIP = localIP, .PubKey = p.record->PubKey, .Counter = 7});
  peer::RestoreReplayFloors(next.g, floors);
  next.receive(p.sealData(102, ipv4From(9, 60), localIP), from);
  next.receive(p.sealData(103, ipv4From(9, 61), localIP), from);
  EXPECT_THAT(next.tun.Written(), ElementsAre(ipv4From(9, 61)));
  EXPECT_FALSE(next.slot(localIP).AcceptedFloor().has_value());
}

TEST(replayFloor, MissingFileIsNotExist) {
  basetest::TempDir dir("replay-floors");
  auto [floors, err] = peer::loadReplayFloors(dir.File("received_counters.json"));
  EXPECT_THAT(err, basetest::ErrorIs(lib::ErrNotExist));
  EXPECT_TRUE(floors.empty());
}

}  // namespace
