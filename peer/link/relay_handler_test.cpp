#include "peer/link/relay_handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/log.hpp"
#include "peer/link/linktest/local_node.hpp"
#include "peer/link/remote.hpp"
#include "peer/wire/wiretest/wire.hpp"

namespace {

using peertest::ap;
using testing::ElementsAre;
using testing::IsEmpty;

// relayHandler is the fixture: node 5 with relay peers 2 (web1) and 3 (web2), whose links the
// test brings up and down as their state machines would, and a relayed link to peer 9.
class relayHandler : public testing::Test {
 protected:
  void SetUp() override { nd.slot(9).updateConf(nd.upConf(dest)); }

  void up(const peertest::remotePeer& p) {
    nd.slot(p.ip).updateConf(nd.upConf(p, ap(fmt::format("198.51.100.{}:5000", p.ip).c_str())));
  }
  void down(const peertest::remotePeer& p) {
    peer::remoteConfig c = *nd.slot(p.ip).conf();
    c.Up = false;
    nd.slot(p.ip).updateConf(c);
  }
  peer::Remote* current() { return nd.g.RelayHandler->Load(); }

  // sendToNine sends one packet on the relayed link and returns where it went (none if dropped).
  lib::AddrPort sendToNine() {
    nd.conn.Clear();
    peertest::packetBuf buf(std::vector<std::uint8_t>(100, 1));
    nd.slot(9).SendDataTo(buf.span(), buf.n);
    const std::vector<peertest::datagram> sent = nd.conn.Sent();
    return sent.empty() ? lib::AddrPort{} : sent[0].to;
  }

  peertest::localNode nd{5};
  const peertest::remotePeer web1 = nd.newPeer(2, "web1", true);
  const peertest::remotePeer web2 = nd.newPeer(3, "web2", true);
  const peertest::remotePeer dest = nd.newPeer(9, "web9");
};

TEST_F(relayHandler, FirstCandidateBecomesTheRelayAndStays) {
  EXPECT_EQ(current(), nullptr);
  lib::CapturedLog log;
  up(web1);
  EXPECT_THAT(log.Lines(), ElementsAre("Setting Relay: web1"));
  EXPECT_EQ(current(), &nd.slot(2));
  EXPECT_EQ(sendToNine(), ap("198.51.100.2:5000"));

  up(web2);  // a second candidate: no line, no change
  EXPECT_THAT(log.Lines(), ElementsAre("Setting Relay: web1"));
  EXPECT_EQ(current(), &nd.slot(2));
}

TEST_F(relayHandler, CurrentRelayGoesDownAndTheOtherTakesOverSilently) {
  up(web1);
  up(web2);
  lib::CapturedLog log;
  down(web1);
  EXPECT_THAT(log.Lines(), ElementsAre("Removing relay 2..."));
  EXPECT_EQ(current(), &nd.slot(3));
  EXPECT_EQ(sendToNine(), ap("198.51.100.3:5000"));

  // web1 comes back: a candidate again, but web2 stays the relay.
  up(web1);
  EXPECT_THAT(log.Lines(), ElementsAre("Removing relay 2..."));
  EXPECT_EQ(current(), &nd.slot(3));
}

TEST_F(relayHandler, OtherCandidateGoesDownAndTheRelayStays) {
  up(web1);
  up(web2);
  lib::CapturedLog log;
  down(web2);
  EXPECT_THAT(log.Lines(), ElementsAre("Removing relay 3..."));
  EXPECT_EQ(current(), &nd.slot(2));

  // The candidate left: the relay going down leaves none.
  down(web1);
  EXPECT_EQ(current(), nullptr);
}

TEST_F(relayHandler, OnlyCandidateGoesDownUntilANewOneArrives) {
  up(web1);
  lib::CapturedLog log;
  down(web1);
  EXPECT_EQ(current(), nullptr);
  EXPECT_EQ(sendToNine(), lib::AddrPort{});
  EXPECT_THAT(log.Lines(),
              ElementsAre("Removing relay 2...",
                          "009" + std::string(26, ' ') +
                              "web9: CLIENT | RELAYED | UP   | Connot send: no relay"));
  up(web2);
  EXPECT_EQ(log.Lines().back(), "Setting Relay: web2");
  EXPECT_EQ(sendToNine(), ap("198.51.100.3:5000"));
}

TEST_F(relayHandler, NewRecordForTheRelaysPeerRemovesItAtOnce) {
  up(web1);
  lib::CapturedLog log;
  // A peer update publishes a snapshot holding only the control cipher and the new record.
  const peer::remoteConfig updating{.ControlCipher = nd.slot(2).conf()->ControlCipher,
                                    .Peer = web1.record};
  nd.slot(2).updateConf(updating);
  EXPECT_THAT(log.Lines(), ElementsAre("Removing relay 2..."));
  EXPECT_EQ(current(), nullptr);
}

TEST_F(relayHandler, RemovingTheRelayPicksAnyRemainingCandidate) {
  // Candidates 2, 3 and 4; the relay 2 goes: one of 3 and 4 takes over, and the one that is
  // left takes over after that.
  const peertest::remotePeer web3 = nd.newPeer(4, "web3", true);
  up(web1);
  up(web2);
  up(web3);
  down(web1);
  peer::Remote* next = current();
  ASSERT_TRUE(next == &nd.slot(3) || next == &nd.slot(4));
  down(next == &nd.slot(3) ? web2 : web3);
  EXPECT_EQ(current(), next == &nd.slot(3) ? &nd.slot(4) : &nd.slot(3));
}

TEST(relayHandlerThreads, ConcurrentAddRemoveAndLoad) {
  // State machines of several relay slots flip their links while the interface reader keeps
  // sending relayed packets: Load never sees a relay that is not one of the candidates.
  lib::CapturedLog log;
  peertest::localNode nd(5);
  nd.conn.KeepBytes(false);
  std::vector<peertest::remotePeer> relays;
  for (std::uint8_t ip : {2, 3, 4})
    relays.push_back(nd.newPeer(ip, "r" + std::to_string(ip), true));
  const peertest::remotePeer dest = nd.newPeer(9, "web9");
  nd.slot(9).updateConf(nd.upConf(dest));

  std::atomic<bool> done{false};
  std::vector<std::thread> fsms;
  for (const peertest::remotePeer& r : relays) {
    fsms.emplace_back([&, up = nd.upConf(r, ap("198.51.100.1:5000"))] {
      peer::remoteConfig down = up;
      down.Up = false;
      for (int i = 0; !done.load(); ++i) nd.slot(r.ip).updateConf(i % 2 == 0 ? up : down);
    });
  }
  std::thread sender([&] {
    peertest::packetBuf buf(std::vector<std::uint8_t>(100, 1));
    while (!done.load()) {
      peer::Remote* relay = nd.g.RelayHandler->Load();
      if (relay != nullptr) {
        const std::uint8_t ip = relay->RemotePeerIP;
        EXPECT_TRUE(ip == 2 || ip == 3 || ip == 4) << int{ip};
      }
      nd.slot(9).SendDataTo(buf.span(), buf.n);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  done.store(true);
  for (std::thread& t : fsms) t.join();
  sender.join();
  // All links end down or up as their last step left them; the handler agrees with them.
  bool anyCapable = false;
  for (const peertest::remotePeer& r : relays) anyCapable |= nd.slot(r.ip).conf()->CanRelay();
  EXPECT_EQ(nd.g.RelayHandler->Load() != nullptr, anyCapable);
  if (peer::Remote* relay = nd.g.RelayHandler->Load()) {
    EXPECT_TRUE(relay->conf()->CanRelay());
  }
}

}  // namespace
