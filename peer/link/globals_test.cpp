/*
 * Checks that peer::NewGlobals ties a node and its slots to one set of objects. Most tests build a
 * localNode, act through nd.g, a copy of it or a slot's globals, and look for the effect on the
 * node's fake socket, interface or address store. The last test calls NewGlobals directly, so that
 * a socket of its own can watch several threads sending through copies at once.
 */
#include "peer/link/globals.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "lib/base/basetest/error_matchers.hpp"
#include "peer/io/iotest/fakes.hpp"
#include "peer/link/linktest/local_node.hpp"
#include "peer/link/pub_addr_store.hpp"
#include "peer/link/remote.hpp"
#include "peer/wire/wiretest/wire.hpp"

namespace {

using peertest::ap;

TEST(NewGlobals, TraceIDsAndCountersStartAboveEarlierRuns) {
  struct row {
    std::uint16_t startupCount;
    std::uint64_t firstTraceID;
  };
  // The startup count fills the top 16 bits of a trace ID and leaves 48 for the counter, so a
  // later run starts above the IDs of an earlier one until 2^48 are used. 65535 is the largest
  // count, and shifted by 48 it still fits in 64 bits.
  const row rows[] = {
      {1, (1ull << 48) + 2},
      {3, (3ull << 48) + 2},
      {65535, (65535ull << 48) + 2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.startupCount);
    peertest::localNode nd(5, r.startupCount);
    EXPECT_EQ(nd.g.StartupCount, r.startupCount);
    EXPECT_EQ(nd.g.NewTraceID(), r.firstTraceID);
    peer::Globals copy = nd.g;  // copies share the counter
    EXPECT_EQ(copy.NewTraceID(), r.firstTraceID + 1);
    EXPECT_EQ(nd.slot(9).globals.NewTraceID(), r.firstTraceID + 2);
  }
}

TEST(NewGlobals, FillsEveryCellWithAStoppedSlotOfItsByte) {
  peertest::localNode nd(5, 1, ap("198.51.100.5:5005"));
  EXPECT_TRUE(nd.g.LocalAddrValid);
  EXPECT_EQ(nd.g.LocalAddr, ap("198.51.100.5:5005"));
  EXPECT_EQ(nd.g.LocalPeerIP, 5);
  EXPECT_EQ(nd.g.PrivSignKey.size(), 64u);
  for (std::size_t ip = 0; ip < peer::remotePeerCount; ++ip) {
    SCOPED_TRACE(ip);
    peer::Remote* r = (*nd.g.RemotePeers)[ip].load();
    // Fatal, since the lines below dereference r.
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->RemotePeerIP, ip);
    EXPECT_EQ(r->globals.LocalPeerIP, 5);
    EXPECT_FALSE(r->conf()->Up);
    EXPECT_EQ(r->messages.Size(), 0u);
  }
  // The address store knows the local public address.
  EXPECT_EQ(nd.g.PubAddrs->Get()[0], ap("198.51.100.5:5005"));
}

// A slot's copy of the globals works on the node's own objects: what it sends, reports or writes
// reaches the node's socket, address store and interface, and it finds every other slot.
TEST(NewGlobals, EverySlotWorksOnTheNodesObjects) {
  peertest::localNode nd(5);
  peer::Remote& slot = nd.slot(9);
  const std::vector<std::uint8_t> b = {1, 2, 3};
  EXPECT_EQ(slot.globals.SendUDP(b, ap("192.0.2.9:9")).n, 3u);
  ASSERT_EQ(nd.conn.Sent().size(), 1u);
  EXPECT_EQ(nd.conn.Sent()[0].to, ap("192.0.2.9:9"));

  slot.globals.PubAddrs->Store(ap("203.0.113.7:7"));
  EXPECT_EQ(nd.g.PubAddrs->Get()[0], ap("203.0.113.7:7"));

  EXPECT_OK(slot.globals.IFace->Write(b));
  EXPECT_EQ(nd.tun.Written(), std::vector<std::vector<std::uint8_t>>{b});

  slot.globals.LocalRelay->store(true);
  EXPECT_TRUE(nd.g.LocalRelay->load());

  for (std::size_t ip = 0; ip < peer::remotePeerCount; ++ip) {
    // Compares addresses, so a slot holding its own table of equal Remotes would fail.
    EXPECT_EQ((*slot.globals.RemotePeers)[ip].load(), &nd.slot(static_cast<std::uint8_t>(ip)));
  }
}

TEST(NewGlobals, NoPublicAddress) {
  peertest::localNode nd(5);
  EXPECT_FALSE(nd.g.LocalAddrValid);
  EXPECT_EQ(nd.g.PubAddrs->Get()[0], lib::AddrPort{});
}

TEST(NewGlobals, SendUDPReturnsTheWriteUnchanged) {
  peertest::localNode nd(5);
  const std::vector<std::uint8_t> b = {1, 2, 3};
  peer::sendResult ok = nd.g.SendUDP(b, ap("192.0.2.1:1"));
  EXPECT_EQ(ok.n, 3u);
  EXPECT_OK(ok.err);
  const lib::Error boom = lib::Error::New("boom");
  nd.conn.FailWith(boom);
  peer::sendResult failed = nd.g.SendUDP(b, ap("192.0.2.1:1"));
  EXPECT_EQ(failed.n, 0u);
  EXPECT_EQ(failed.err.Text(), "boom");
  // Still one: the datagram recorded is the one sent before FailWith, and the failed write adds
  // none.
  ASSERT_EQ(nd.conn.Sent().size(), 1u);
  EXPECT_EQ(nd.conn.Sent()[0].to, ap("192.0.2.1:1"));
}

// serialCheck is a socket that notices two writes at once.
class serialCheck final : public peer::udpConn {
 public:
  peer::sendResult WriteTo(std::span<const std::uint8_t> b, lib::AddrPort) override {
    // exchange returns the old value, so true means another thread is between this line and the
    // store(false) below. overlapped is not reset, so one collision is enough to fail the test.
    if (inside.exchange(true)) overlapped.store(true);
    // Gives other threads a chance to run while inside is set, making a missing lock likelier to
    // show.
    std::this_thread::yield();
    inside.store(false);
    return {b.size(), {}};
  }
  std::atomic<bool> inside{false};
  std::atomic<bool> overlapped{false};
};

TEST(NewGlobals, ConcurrentSendUDPAndTraceIDs) {
  peer::globalsStorage storage;
  serialCheck conn;
  peertest::recordingTun tun;
  lib::FakeClock clock;
  peer::LocalConfig lc;
  lc.LocalPeerIP = 5;
  peer::Globals g = peer::NewGlobals(storage, lc, 2, {}, conn, tun, clock);

  constexpr int threads = 4;
  constexpr int perThread = 5000;
  std::vector<std::vector<std::uint64_t>> ids(threads);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop goes on changing it. Each thread appends only to
    // ids[t], and the outer vector is sized beforehand, so the results need no lock.
    ts.emplace_back([&, t, copy = g] {
      const std::uint8_t b[1] = {0};
      for (int i = 0; i < perThread; ++i) {
        (void)copy.SendUDP(b, ap("192.0.2.1:1"));
        ids[static_cast<std::size_t>(t)].push_back(copy.NewTraceID());
      }
    });
  }
  // The joins must come before ids is read and before the objects that the threads use go out of
  // scope.
  for (std::thread& t : ts) t.join();
  EXPECT_FALSE(conn.overlapped.load());  // the send lock serialises every write
  std::set<std::uint64_t> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), std::size_t{threads * perThread});  // each ID handed out once
  EXPECT_EQ(*all.begin(), (2ull << 48) + 2);
  // 20000 distinct IDs running from base + 2 to base + 20001 leave no gap.
  EXPECT_EQ(*all.rbegin(), (2ull << 48) + 1 + threads * perThread);
}

}  // namespace
