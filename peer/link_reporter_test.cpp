#include "peer/link_reporter.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "lib/base/basetest/error_matchers.hpp"
#include "lib/base/log.hpp"
#include "peer/peertest/fake_hub.hpp"

namespace peer {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::int64_t t0 = 1'700'000'000;

lib::AddrPort ap(const char* s) { return *lib::AddrPort::Parse(s); }

nodeStatus withPeers(std::vector<peerStatus> peers) {
  return nodeStatus{.Network = "office", .LocalPeerIP = 1, .PID = 1, .Peers = std::move(peers)};
}

TEST(EncodeLinkReport, EachLinkAsTheHubReadsIt) {
  struct row {
    const char* name;
    peerStatus peer;
    std::string want;
  };
  const row rows[] = {
      {"direct",
       {.IP = 2,
        .Up = true,
        .Direct = true,
        .Addr = ap("198.51.100.2:5002"),
        .LastReceived = t0 - 3,
        .TxBytes = 1200,
        .TxPackets = 1,
        .RxBytes = 84,
        .RxPackets = 2},
       R"({"ip":2,"up":true,"path":"direct","address":"198.51.100.2:5002",)"
       R"("last_received_s":3,"tx_bytes":1200,"tx_packets":1,"rx_bytes":84,"rx_packets":2})"},
      {"relayed",
       {.IP = 3, .Up = true, .Via = 2, .LastReceived = t0},
       R"({"ip":3,"up":true,"path":"relayed","via":2,"last_received_s":0,)"
       R"("tx_bytes":0,"tx_packets":0,"rx_bytes":0,"rx_packets":0})"},
      {"relayed, no relay known",
       {.IP = 3, .Up = true},
       R"({"ip":3,"up":true,"path":"relayed",)"
       R"("tx_bytes":0,"tx_packets":0,"rx_bytes":0,"rx_packets":0})"},
      // A down link keeps neither address nor relay, even if the snapshot held one.
      {"down, heard before, clock stepped back",
       {.IP = 4, .Addr = ap("192.0.2.4:4"), .Via = 2, .LastReceived = t0 + 9},
       R"({"ip":4,"up":false,"last_received_s":0,)"
       R"("tx_bytes":0,"tx_packets":0,"rx_bytes":0,"rx_packets":0})"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(EncodeLinkReport(withPeers({r.peer}), t0), R"({"links":[)" + r.want + "]}");
  }
  EXPECT_EQ(EncodeLinkReport(withPeers({}), t0), R"({"links":[]})");
  EXPECT_EQ(EncodeLinkReport(withPeers({rows[0].peer}), t0, false),
            R"({"links":[{"ip":2,"up":true,"path":"direct","address":"198.51.100.2:5002",)"
            R"("last_received_s":3}]})");
}

// A full network fits the hub's limit: 253 busy direct links over IPv6 with large counters go
// without their counters, and the hub's limit still holds them; with ordinary counters they go
// whole.
TEST(linkReporter, AFullNetworksReportFitsTheHubsLimit) {
  std::vector<peerStatus> busy, ordinary;
  for (int ip = 2; ip <= 254; ++ip) {
    peerStatus p{.IP = static_cast<std::uint8_t>(ip),
                 .Up = true,
                 .Direct = true,
                 .Addr = ap("[2001:db8:1234:5678:9abc:def0:1234:5678]:65535"),
                 .LastReceived = t0 - 4000000000,
                 .TxBytes = 18446744073709551615u,
                 .TxPackets = 18446744073709551615u,
                 .RxBytes = 18446744073709551615u,
                 .RxPackets = 18446744073709551615u};
    busy.push_back(p);
    p.Addr = ap("203.0.113.254:51820");
    p.TxBytes = p.RxBytes = 123456789012;
    p.TxPackets = p.RxPackets = 1234567890;
    ordinary.push_back(p);
  }
  std::atomic<std::size_t> got{0};
  peertest::fakeHub hub([&](const peertest::hubRequest& req) {
    got = req.body.size();
    return peertest::hubAnswer(peertest::hubReply(204, ""));
  });
  lib::FakeClock clock(t0);
  auto r = linkReporter::New(clock, hub.URL(), "k", 2s);
  ASSERT_OK(r);
  (*r)->Offer(withPeers(busy));
  ASSERT_TRUE((*r)->Step());
  EXPECT_EQ(hub.Requests().back().body, EncodeLinkReport(withPeers(busy), t0, false));
  EXPECT_LE(got.load(), reportMaxBytes);
  clock.Advance(reportMaxInterval);
  (*r)->Offer(withPeers(ordinary));
  ASSERT_TRUE((*r)->Step());
  EXPECT_EQ(hub.Requests().back().body, EncodeLinkReport(withPeers(ordinary), t0 + 60));
  EXPECT_LE(got.load(), reportMaxBytes);
}

// The schedule, step by step from a first report at 0 s: a change goes out once 5 s have passed
// since the last attempt, anything else every 60 s; a 404 silences it for an hour; a failed
// attempt keeps the change to be told.
TEST(reportSchedule, ChangesAtMostEveryFiveSecondsAndAllEveryMinute) {
  const std::vector<linkShape> down = {{.IP = 2}};
  const std::vector<linkShape> up = {
      {.IP = 2, .Up = true, .Direct = true, .Addr = ap("192.0.2.2:2")}};
  const std::vector<linkShape> moved = {
      {.IP = 2, .Up = true, .Direct = true, .Addr = ap("192.0.2.2:3")}};
  using o = reportSchedule::outcome;
  struct step {
    std::chrono::seconds at;
    const std::vector<linkShape>* shape;
    bool due;
    std::optional<o> sent = std::nullopt;  // when due: the attempt's outcome
  };
  const step steps[] = {
      {0s, &down, true, o::ok},        // the first report goes at once
      {1s, &down, false},              // nothing changed
      {2s, &up, false},                // a change, within 5 s of the last attempt
      {5s, &up, true, o::ok},          // told at 5 s
      {9s, &moved, false},             // a new address, within 5 s
      {10s, &moved, true, o::failed},  // the hub fails
      {14s, &moved, false},            // the change waits for 5 s after the failed attempt
      {15s, &moved, true, o::ok},
      {74s, &moved, false},
      {75s, &moved, true, o::ok},         // nothing changed for a minute
      {80s, &up, true, o::notFound},      // an earlier hub
      {3600s + 79s, &down, false},        // an hour of silence, changes or not
      {3600s + 80s, &down, true, o::ok},  // then it tries again
  };
  reportSchedule sched;
  const lib::Clock::time_point base{std::chrono::hours(100)};
  for (const step& s : steps) {
    SCOPED_TRACE(testing::Message() << "at " << s.at.count() << " s");
    EXPECT_EQ(sched.Due(*s.shape, base + s.at), s.due);
    if (s.due && s.sent) sched.Sent(*s.shape, base + s.at, *s.sent);
  }
}

TEST(shapeOf, KeepsOnlyWhatAnUpLinkUses) {
  const nodeStatus s = withPeers(
      {{.IP = 2, .Addr = ap("192.0.2.2:2"), .Via = 1, .LastReceived = 5},
       {.IP = 3, .Up = true, .Direct = true, .Addr = ap("192.0.2.3:3"), .Via = 1, .TxBytes = 9},
       {.IP = 4, .Up = true, .Addr = ap("192.0.2.4:4"), .Via = 1}});
  EXPECT_THAT(shapeOf(s),
              ElementsAre(linkShape{.IP = 2},
                          linkShape{.IP = 3, .Up = true, .Direct = true, .Addr = ap("192.0.2.3:3")},
                          linkShape{.IP = 4, .Up = true, .Via = 1}));
}

// The reporter against a hub: the request on the wire, then a hub without the endpoint (an
// earlier hub's router answers 405, a proxy may say 404), which gets one log line and no request
// for an hour.
TEST(linkReporter, PostsTheReportAndPausesAnHourForAHubWithoutReports) {
  for (const int unknown : {405, 404}) {
    SCOPED_TRACE(unknown);
    std::atomic<int> answer{204};
    peertest::fakeHub hub([&](const peertest::hubRequest&) {
      return peertest::hubAnswer(peertest::hubReply(answer, answer == 204 ? "" : "no\n"));
    });
    lib::FakeClock clock(t0);
    auto r = linkReporter::New(clock, hub.URL(), "s3cret", 2s);
    ASSERT_OK(r);
    lib::CapturedLog log;
    EXPECT_FALSE((*r)->Step()) << "no snapshot yet";

    const nodeStatus s = withPeers({{.IP = 2, .Up = true, .Via = 7, .LastReceived = t0 - 1}});
    (*r)->Offer(s);
    ASSERT_TRUE((*r)->Step());
    std::vector<peertest::hubRequest> reqs = hub.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/peer/report/");
    EXPECT_EQ(reqs[0].header("Authorization"), "Basic OnMzY3JldA==");  // ":s3cret"
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].body, EncodeLinkReport(s, t0));
    EXPECT_THAT(log.Lines(), IsEmpty());

    answer = unknown;
    clock.Advance(reportMaxInterval);
    ASSERT_TRUE((*r)->Step());
    EXPECT_THAT(log.Lines(), ElementsAre(fmt::format(
                                 "[Reporter] The hub takes no link reports ({}); trying again in "
                                 "an hour.",
                                 unknown)));
    for (int i = 0; i < 59; ++i) {
      clock.Advance(1min);
      (*r)->Offer(withPeers({{.IP = 2, .Up = i % 2 == 0}}));
      EXPECT_FALSE((*r)->Step());
    }
    EXPECT_EQ(hub.Requests().size(), 2u);
    clock.Advance(1min);
    EXPECT_TRUE((*r)->Step());
    EXPECT_EQ(hub.Requests().size(), 3u);
    EXPECT_EQ(log.Lines().size(), 2u);
  }
}

// A refusal and an unreachable hub are logged once per run of failures, with the hub's answer.
TEST(linkReporter, FailuresAreLoggedOncePerRun) {
  std::atomic<int> answer{400};
  peertest::fakeHub hub([&](const peertest::hubRequest&) {
    return peertest::hubAnswer(
        peertest::hubReply(answer, answer == 400 ? "duplicate byte 2\n" : ""));
  });
  lib::FakeClock clock(t0);
  auto r = linkReporter::New(clock, hub.URL(), "k", 2s);
  ASSERT_OK(r);
  lib::CapturedLog log;
  (*r)->Offer(withPeers({{.IP = 2}}));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE((*r)->Step());
    clock.Advance(reportMaxInterval);
  }
  EXPECT_THAT(log.Lines(), ElementsAre("[Reporter] The hub refused the link report: status 400\n"
                                       "duplicate byte 2"));
  answer = 204;
  ASSERT_TRUE((*r)->Step());
  answer = 400;
  clock.Advance(reportMaxInterval);
  ASSERT_TRUE((*r)->Step());
  EXPECT_EQ(log.Lines().size(), 2u);
}

}  // namespace
}  // namespace peer
