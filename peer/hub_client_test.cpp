#include "peer/hub_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/basetest/error_matchers.hpp"
#include "lib/base/basetest/temp_dir.hpp"
#include "lib/base/basetest/wait.hpp"
#include "lib/base/encoding.hpp"
#include "lib/base/log.hpp"
#include "lib/base/os.hpp"
#include "peer/link/linktest/local_node.hpp"
#include "peer/main.hpp"
#include "peer/peertest/fake_hub.hpp"
#include "peer/state_files.hpp"

namespace peer {
namespace {

using std::chrono::seconds;
using ::testing::ExitedWithCode;

// peerAt is a registered peer at ip with the given Version.
std::shared_ptr<const m::Peer> peerAt(std::uint8_t ip, std::int64_t version) {
  return std::make_shared<const m::Peer>(m::Peer{
      .PeerIP = ip,
      .Version = version,
      .Name = "p" + std::to_string(ip),
      .Port = static_cast<std::uint16_t>(4000 + ip),
      .PubKey = m::Bytes(std::vector<std::uint8_t>(32, ip)),
      .PubSignKey = m::Bytes(std::vector<std::uint8_t>(32, ip)),
  });
}

m::NetworkState stateOf(const std::map<int, std::int64_t>& versions) {
  m::NetworkState s;
  for (auto [ip, v] : versions) s.Peers[ip] = peerAt(static_cast<std::uint8_t>(ip), v);
  return s;
}

std::string jsonReply(const std::string& doc) {
  return peertest::hubReply(200, doc + "\n", "application/json");
}

// homeFixture gives each test its own HOME, so the state files land in a fresh directory.
class homeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("HOME");
    if (old != nullptr) oldHome = old;
    ::setenv("HOME", home.Path().c_str(), 1);
  }
  void TearDown() override { ::setenv("HOME", oldHome.c_str(), 1); }

  basetest::TempDir home{"hub-client"};
  std::string oldHome;
};

// Registration's death tests fork without re-running the test, so that the child's files land
// in this test's HOME and the fake hub's thread in this process answers the child.
class RegistrationTest : public homeFixture {
 protected:
  void SetUp() override {
    homeFixture::SetUp();
    GTEST_FLAG_SET(death_test_style, "fast");
  }
};

TEST_F(RegistrationTest, StoresTheHubsAnswerAndTheNewKeys) {
  const m::PeerInitResp answer{
      .PeerIP = 5, .Network = m::Bytes{10, 1, 2, 0}, .NetworkState = stateOf({{5, 3}, {9, 4}})};
  peertest::fakeHub hub([&](const peertest::hubRequest&) {
    return peertest::hubAnswer(jsonReply(m::EncodeJSON(answer)));
  });
  lib::CapturedLog log;
  initPeerWithHub(mainArgs{.NetName = "office", .HubAddress = hub.URL(), .APIKey = "s3cret"});
  EXPECT_THAT(log.Lines(), ::testing::ElementsAre("Initialization successful."));

  const auto reqs = hub.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/peer/init/");
  EXPECT_EQ(reqs[0].header("Authorization"), "Basic OnMzY3JldA==");  // ":s3cret"
  EXPECT_EQ(reqs[0].header("Content-Type"), std::nullopt);

  auto [conf, err] = loadPeerConfig("office");
  ASSERT_OK(err);
  EXPECT_EQ(conf.LocalPeerIP, 5);
  EXPECT_EQ(conf.Network, (m::Bytes{10, 1, 2, 0}));
  ASSERT_EQ(conf.PubKey.size(), 32u);
  ASSERT_EQ(conf.PrivKey.size(), 32u);
  ASSERT_EQ(conf.PubSignKey.size(), 32u);
  ASSERT_EQ(conf.PrivSignKey.size(), 64u);
  // The body is exactly the public halves of the stored pairs, and a newline.
  EXPECT_EQ(reqs[0].body, m::EncodeJSON(m::PeerInitArgs{.EncPubKey = conf.PubKey,
                                                        .PubSignKey = conf.PubSignKey}) +
                              "\n");
  std::array<std::uint8_t, 32> derived{};
  ASSERT_EQ(crypto_scalarmult_base(derived.data(), conf.PrivKey.data()), 0);
  EXPECT_EQ(m::Bytes(std::span<const std::uint8_t>(derived)), conf.PubKey);
  EXPECT_TRUE(
      std::equal(conf.PubSignKey.begin(), conf.PubSignKey.end(), conf.PrivSignKey.begin() + 32));

  auto [state, stateErr] = loadNetworkState("office");
  ASSERT_OK(stateErr);
  EXPECT_EQ(state, answer.NetworkState);
}

// initReply is the hub's answer to a registration that hands out network.
std::string initReply(m::Bytes network) {
  return jsonReply(m::EncodeJSON(m::PeerInitResp{
      .PeerIP = 5, .Network = std::move(network), .NetworkState = stateOf({{5, 3}})}));
}

TEST_F(RegistrationTest, FailuresStopTheProcess) {
  struct row {
    std::string name;
    std::string reply;   // the hub's answer; empty: no hub at the address
    std::string hubURL;  // used instead of the fake hub's when set
    std::string want;    // regular expression over standard error
  };
  const row rows[] = {
      {"refused", peertest::hubReply(401, "Not authorized\n"), "",
       "^Failed to parse configuration: [^\n]+\nNot authorized\n$"},
      {"internal error", peertest::hubReply(500, "network not found\n"), "",
       "^Failed to parse configuration: [^\n]+\nnetwork not found\n$"},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"PeerIP\":", "",
       "^Failed to read response body: POST "},
      {"no hub", "", "", "^Failed to init with hub: POST "},
      {"no scheme and host", "", "localhost:1", "^Failed to init with hub: POST "},
      {"not a URL", "", "http://hub example/", "^Failed to parse hub URL: "},
      // The network becomes a route through the tunnel: only a private /24 is taken.
      {"public network", initReply({203, 0, 113, 0}), "",
       "^Refused network 203\\.0\\.113\\.0/24: not a private network \\(10\\.0\\.0\\.0/8, "
       "172\\.16\\.0\\.0/12 or 192\\.168\\.0\\.0/16\\)\n$"},
      {"loopback network", initReply({127, 0, 0, 0}), "", "^Refused network 127\\.0\\.0\\.0/24: "},
      {"next to a private block", initReply({172, 32, 0, 0}), "", "^Refused network 172\\.32\\."},
      {"network of 3 bytes", initReply({10, 1, 2}), "", "^Refused network of 3 bytes"},
      // An answer that never comes ends the start.
      {"hub silent", "hold", "",
       "^Failed to init with hub: no complete answer within 30 seconds: "},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string url = r.hubURL;
    std::unique_ptr<peertest::fakeHub> hub;
    if (url.empty() && !r.reply.empty()) {
      hub = std::make_unique<peertest::fakeHub>([&](const peertest::hubRequest&) {
        if (r.reply == "hold") return peertest::hubAnswer("", true);
        return peertest::hubAnswer(r.reply);
      });
      url = hub->URL();
    } else if (url.empty()) {
      peertest::fakeHub gone([](const peertest::hubRequest&) { return peertest::hubAnswer(""); });
      url = gone.URL();
    }
    EXPECT_EXIT(initPeerWithHub(mainArgs{.NetName = "office", .HubAddress = url, .APIKey = "k"}),
                ExitedWithCode(1), r.want);
    EXPECT_THAT(lib::ReadFile(peerConfigPath("office")), basetest::ErrorIs(lib::ErrNotExist));
    EXPECT_THAT(lib::ReadFile(peerStatePath("office")), basetest::ErrorIs(lib::ErrNotExist));
  }
}

TEST_F(RegistrationTest, StoresStateBeforeConfig) {
  const m::PeerInitResp answer{
      .PeerIP = 5, .Network = m::Bytes{10, 1, 2, 0}, .NetworkState = stateOf({{5, 3}})};
  peertest::fakeHub hub([&](const peertest::hubRequest&) {
    return peertest::hubAnswer(jsonReply(m::EncodeJSON(answer)));
  });
  // config.json cannot be written: its temporary path is a directory.
  ASSERT_EQ(::mkdir((home.Path() + "/.zarn").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((home.Path() + "/.zarn/office").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((peerConfigPath("office") + ".tmp").c_str(), 0700), 0);
  EXPECT_EXIT(
      initPeerWithHub(mainArgs{.NetName = "office", .HubAddress = hub.URL(), .APIKey = "k"}),
      ExitedWithCode(1), "^Failed to store configuration: ");
  auto [state, err] = loadNetworkState("office");
  EXPECT_OK(err);
  EXPECT_EQ(state, answer.NetworkState);
  EXPECT_THAT(lib::ReadFile(peerConfigPath("office")), basetest::ErrorIs(lib::ErrNotExist));
}

TEST(SchedulePoll, KeepsTheGridAndMakesUpOneMissedPoint) {
  using clock = std::chrono::steady_clock;
  const clock::time_point t0{seconds(1000)};
  struct row {
    std::string name;
    int point, now;  // seconds after t0
    int at, next;
  };
  const row rows[] = {
      {"waits for the point", 64, 10, 64, 128},
      {"a poll that ended early still waits", 128, 70, 128, 192},
      {"exactly on the point", 64, 64, 64, 128},
      {"late by less than a period: at once, grid kept", 64, 100, 100, 128},
      {"late by more than a period: one make-up, one point dropped", 64, 140, 140, 192},
      {"late by several periods", 64, 64 * 5 + 1, 64 * 5 + 1, 64 * 6},
      {"ends exactly on a later point", 64, 128, 128, 192},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const pollStep s = schedulePoll(t0 + seconds(r.point), t0 + seconds(r.now));
    EXPECT_EQ(s.at, t0 + seconds(r.at));
    EXPECT_EQ(s.next, t0 + seconds(r.next));
  }
}

// pollerFixture is a node at address byte 1 with its poller pointed at a fake hub whose answer
// the test sets.
class HubPollerTest : public homeFixture {
 protected:
  void SetUp() override {
    homeFixture::SetUp();
    newPoller(hub.URL());
  }
  void newPoller(const std::string& url) {
    lib::Result<std::unique_ptr<HubPoller>> p = NewHubPoller(node.g, "office", url, "s3cret");
    ASSERT_OK(p);
    poller = std::move(*p);
  }

  // deliveries takes every peer update queued so far, per slot.
  std::array<std::vector<std::shared_ptr<const m::Peer>>, remotePeerCount> deliveries() {
    std::array<std::vector<std::shared_ptr<const m::Peer>>, remotePeerCount> out;
    for (std::size_t i = 0; i < remotePeerCount; ++i) {
      while (std::optional<fsmMsg> msg =
                 node.slot(static_cast<std::uint8_t>(i)).messages.TryTake()) {
        if (auto* u = std::get_if<peerUpdateMsg>(&*msg)) out[i].push_back(u->Peer);
      }
    }
    return out;
  }
  bool nothingQueued() {
    for (const auto& d : deliveries()) {
      if (!d.empty()) return false;
    }
    return true;
  }

  std::mutex mu;
  std::string reply = peertest::hubReply(500, "not set\n");
  peertest::fakeHub hub{[this](const peertest::hubRequest&) {
    std::lock_guard l(mu);
    return peertest::hubAnswer(reply);
  }};
  peertest::localNode node{1};
  std::unique_ptr<HubPoller> poller;
};

TEST_F(HubPollerTest, NewHubPollerRefusesOnlyAnAddressThatIsNoURL) {
  EXPECT_THAT(NewHubPoller(node.g, "office", "http://hub example/", "k"),
              testing::Not(basetest::IsOk()));
  // Without a scheme and host the address is still a URL: the poller is made, and every poll
  // fails.
  for (const std::string url : {"hub.example:8080", ""}) {
    SCOPED_TRACE(url);
    newPoller(url);
    lib::CapturedLog log;
    poller->pollHub();
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_THAT(log.Lines()[0], ::testing::StartsWith("[HubPoller] Failed to fetch peer state: "));
    EXPECT_TRUE(nothingQueued());
  }
}

TEST_F(HubPollerTest, ApplyHandsChangedAndAbsentPeersOnly) {
  struct step {
    std::string name;
    std::map<int, std::int64_t> state;       // byte -> Version
    std::map<int, std::int64_t> wantHanded;  // present peers handed to their slot
  };
  // The node's own byte is 1. Every byte without a peer is handed an absent peer at every
  // application; that part is checked for every step below.
  const step steps[] = {
      {"first application hands every present peer",
       {{1, 1}, {2, 7}, {3, 1}, {200, 3}},
       {{2, 7}, {3, 1}, {200, 3}}},
      {"unchanged peers get nothing", {{1, 1}, {2, 7}, {3, 1}, {200, 3}}, {}},
      {"a lower Version is a change too", {{1, 1}, {2, 5}, {3, 1}, {200, 3}}, {{2, 5}}},
      {"a peer that left is absent", {{1, 1}, {2, 5}, {200, 3}}, {}},
      {"and stays absent at every application", {{1, 1}, {2, 5}, {200, 3}}, {}},
      {"the local slot never gets its own record", {{1, 9}, {2, 5}, {200, 3}}, {}},
      {"the local slot gets nothing when it is absent", {{2, 5}, {200, 3}}, {}},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.name);
    poller->applyNetworkState(stateOf(s.state));
    const auto got = deliveries();
    for (std::size_t i = 0; i < remotePeerCount; ++i) {
      SCOPED_TRACE("slot " + std::to_string(i));
      if (i == 1) {
        EXPECT_TRUE(got[i].empty());
      } else if (auto w = s.wantHanded.find(static_cast<int>(i)); w != s.wantHanded.end()) {
        ASSERT_EQ(got[i].size(), 1u);
        ASSERT_NE(got[i][0], nullptr);
        EXPECT_EQ(got[i][0]->Version, w->second);
      } else if (!s.state.contains(static_cast<int>(i))) {
        ASSERT_EQ(got[i].size(), 1u);
        EXPECT_EQ(got[i][0], nullptr);
      } else {
        EXPECT_TRUE(got[i].empty());
      }
    }
  }
}

// The node forwards between peers only while its own record carries the Relay flag, as the
// latest applied state says.
TEST_F(HubPollerTest, ApplyTakesTheRelayFlagFromTheLocalRecord) {
  auto withLocal = [](std::optional<bool> relay) {
    m::NetworkState s = stateOf({{2, 1}});
    if (relay) {
      m::Peer p = *peerAt(1, 1);
      p.Relay = *relay;
      s.Peers[1] = std::make_shared<const m::Peer>(p);
    }
    return s;
  };
  struct step {
    const char* name;
    std::optional<bool> relay;  // none: the local peer is not in the state
    bool want;
    std::vector<std::string> log;
  };
  const std::string on = "[HubPoller] This node relays for the other peers.";
  const std::string off = "[HubPoller] This node no longer relays.";
  const step steps[] = {
      {"made a relay", true, true, {on}},
      {"still a relay", true, true, {}},
      {"the flag taken away", false, false, {off}},
      {"a relay again", true, true, {on}},
      {"the local peer left the network", std::nullopt, false, {off}},
      {"still gone", std::nullopt, false, {}},
  };
  EXPECT_FALSE(node.g.LocalRelay->load());
  for (const step& s : steps) {
    SCOPED_TRACE(s.name);
    lib::CapturedLog log;
    poller->applyNetworkState(withLocal(s.relay));
    EXPECT_EQ(node.g.LocalRelay->load(), s.want);
    EXPECT_EQ(log.Lines(), s.log);
  }
}

TEST_F(HubPollerTest, PollStoresAndAppliesTheState) {
  const m::NetworkState state = stateOf({{1, 1}, {2, 7}});
  reply = jsonReply(m::EncodeJSON(state));
  newPoller(hub.URL() + "/base/path?net=office");
  lib::CapturedLog log;
  poller->pollHub();
  EXPECT_TRUE(log.Lines().empty()) << log.Lines()[0];

  const auto reqs = hub.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/peer/fetch-state/?net=office");
  EXPECT_EQ(reqs[0].header("Authorization"), "Basic OnMzY3JldA==");

  auto [stored, err] = loadNetworkState("office");
  ASSERT_OK(err);
  EXPECT_EQ(stored, state);
  const auto got = deliveries();
  ASSERT_EQ(got[2].size(), 1u);
  EXPECT_EQ(*got[2][0], *state.Peers[2]);
  EXPECT_EQ(got[3], (std::vector<std::shared_ptr<const m::Peer>>{nullptr}));
}

TEST_F(HubPollerTest, FailedPollChangesNothing) {
  struct row {
    std::string name;
    std::string reply;
    std::string want;  // the whole log line
  };
  const row rows[] = {
      {"refused", peertest::hubReply(401, "Not authorized\n"),
       "[HubPoller] Failed to unmarshal response from hub: "},
      {"not a whole state", jsonReply("{\"Peers\":[{\"PeerIP\":256}]}"),
       "[HubPoller] Failed to unmarshal response from hub: "},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"Peers\":[",
       "[HubPoller] Failed to read body from hub: GET "},
  };
  const m::NetworkState before = stateOf({{1, 1}, {2, 7}});
  ASSERT_OK(storeNetworkState("office", before));
  const std::string beforeFile = *lib::ReadFile(peerStatePath("office"));
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    {
      std::lock_guard l(mu);
      reply = r.reply;
    }
    lib::CapturedLog log;
    poller->pollHub();
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::StartsWith(r.want));
    EXPECT_EQ(*lib::ReadFile(peerStatePath("office")), beforeFile);
    EXPECT_TRUE(nothingQueued());
  }
}

TEST_F(HubPollerTest, RefusalLogsTheBodyOnTheNextLine) {
  reply = peertest::hubReply(401, "Not authorized\n");
  lib::CapturedLog log;
  poller->pollHub();
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_THAT(log.Lines()[0],
              ::testing::MatchesRegex("\\[HubPoller\\] Failed to unmarshal response from hub: "
                                      "[^\n]+\nNot authorized"));
}

TEST(HubAnswerLog, CutsAndEscapesTheBody) {
  const std::string big(4 << 20, 'x');
  struct row {
    std::string name;
    std::string body;
    std::string want;
  };
  const row rows[] = {
      {"plain text", "Not authorized\n", "head\nNot authorized"},
      {"no final newline", "a\nb", "head\na\\nb"},
      {"forged line", "x\n[Main] Initialization successful.\n",
       "head\nx\\n[Main] Initialization successful."},
      {"terminal escape", "\x1b[31mred\r", "head\n\\x1b[31mred\\r"},
      {"1 KiB exactly", std::string(1024, 'y'), "head\n" + std::string(1024, 'y')},
      {"4 MiB", big,
       "head\n" + std::string(1024, 'x') + " [... cut: the first 1024 of 4194304 bytes]"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(lineWithBody("head", r.body), r.want);
  }
  EXPECT_EQ(lineWithBody("a\x1b", ""), "a\\x1b\n");
}

TEST_F(HubPollerTest, HostileAnswerIsLoggedCutAndEscaped) {
  const std::string body = "\n[Main] forged\x1b[2J" + std::string(3 << 20, 'z');
  reply = peertest::hubReply(500, body);
  lib::CapturedLog log;
  poller->pollHub();
  ASSERT_EQ(log.Lines().size(), 1u);
  const std::string line = log.Lines()[0];
  EXPECT_LT(line.size(), 1400u);
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  EXPECT_THAT(line, ::testing::HasSubstr("\n\\n[Main] forged\\x1b[2Jzzz"));
  EXPECT_THAT(line, ::testing::EndsWith(
                        fmt::format(" [... cut: the first 1024 of {} bytes]", body.size())));
}

TEST_F(HubPollerTest, UnreachableHubIsLogged) {
  std::string url;
  {
    peertest::fakeHub gone([](const peertest::hubRequest&) { return peertest::hubAnswer(""); });
    url = gone.URL();
  }
  newPoller(url);
  lib::CapturedLog log;
  poller->pollHub();
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_THAT(log.Lines()[0],
              ::testing::StartsWith("[HubPoller] Failed to fetch peer state: GET "));
  EXPECT_TRUE(nothingQueued());
}

TEST_F(HubPollerTest, StateIsAppliedWhenItCannotBeStored) {
  reply = jsonReply(m::EncodeJSON(stateOf({{2, 7}})));
  ASSERT_EQ(::mkdir((home.Path() + "/.zarn").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((home.Path() + "/.zarn/office").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((peerStatePath("office") + ".tmp").c_str(), 0700), 0);
  lib::CapturedLog log;
  poller->pollHub();
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_THAT(log.Lines()[0], ::testing::StartsWith("[HubPoller] Failed to store network state: "));
  const auto got = deliveries();
  ASSERT_EQ(got[2].size(), 1u);
  EXPECT_EQ(got[2][0]->Version, 7);
}

TEST_F(HubPollerTest, PollGivesUpAtTheExchangeLimit) {
  // The node's limit is pollTimeout; a short one shows the same bound without the long wait.
  peertest::fakeHub stalled([](const peertest::hubRequest&) { return peertest::hubAnswer(""); });
  lib::Result<std::unique_ptr<HubPoller>> p =
      NewHubPoller(node.g, "office", stalled.URL(), "s3cret", std::chrono::milliseconds(300));
  ASSERT_OK(p);
  lib::CapturedLog log;
  const auto start = std::chrono::steady_clock::now();
  (*p)->pollHub();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(3));
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_THAT(log.Lines()[0], ::testing::StartsWith("[HubPoller] Failed to fetch peer state: "));
  EXPECT_TRUE(nothingQueued());
}

// runningPoller runs a poller's Run on a thread of its own; stop asks it to end and reports how
// long Run took to return, or nothing when it did not return within a few seconds.
class runningPoller {
 public:
  explicit runningPoller(HubPoller& p)
      : thread([&p, this](std::stop_token stop) {
          p.Run(stop);
          returned.set_value();
        }) {}
  std::optional<std::chrono::steady_clock::duration> stop() {
    const auto asked = std::chrono::steady_clock::now();
    thread.request_stop();
    if (ended.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
    return std::chrono::steady_clock::now() - asked;
  }

 private:
  std::promise<void> returned;
  std::future<void> ended = returned.get_future();
  std::jthread thread;
};

TEST_F(HubPollerTest, RunAppliesTheStoredStateAndDoesNotPollYet) {
  ASSERT_OK(storeNetworkState("office", stateOf({{2, 7}})));
  lib::CapturedLog log;
  runningPoller run(*poller);
  std::vector<std::shared_ptr<const m::Peer>> handed;
  EXPECT_TRUE(basetest::WaitFor(
      [&] {
        handed = deliveries()[2];
        return !handed.empty();
      },
      std::chrono::seconds(5)));
  // The first poll is one period away: a stop in the wait ends it at once.
  const auto took = run.stop();
  ASSERT_TRUE(took.has_value()) << "Run did not return after the stop request";
  EXPECT_LT(*took, std::chrono::seconds(1));
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0]->Version, 7);
  EXPECT_TRUE(hub.Requests().empty());
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(HubPollerTest, RunPollsAtOnceWithoutAStoredState) {
  const m::NetworkState state = stateOf({{2, 7}});
  reply = jsonReply(m::EncodeJSON(state));
  lib::CapturedLog log;
  runningPoller run(*poller);
  EXPECT_TRUE(basetest::WaitFor([&] { return lib::ReadFile(peerStatePath("office")).ok(); },
                                std::chrono::seconds(5)));
  const auto took = run.stop();
  ASSERT_TRUE(took.has_value()) << "Run did not return after the stop request";
  EXPECT_LT(*took, std::chrono::seconds(1));
  EXPECT_EQ(hub.Requests().size(), 1u);
  auto [stored, err] = loadNetworkState("office");
  ASSERT_OK(err);
  EXPECT_EQ(stored, state);
  const auto got = deliveries();
  ASSERT_EQ(got[2].size(), 1u);
  EXPECT_EQ(got[2][0]->Version, 7);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("[HubPoller] Failed to load network state: "));
  EXPECT_EQ(lines[1], "[HubPoller] Polling hub...");
}

// A stop requested while the first poll waits on a silent hub ends Run once that exchange has
// reached its limit; no second poll follows.
TEST_F(HubPollerTest, StopDuringAPollEndsRunWhenThePollEnds) {
  peertest::fakeHub silent([](const peertest::hubRequest&) { return peertest::hubAnswer(""); });
  lib::Result<std::unique_ptr<HubPoller>> p =
      NewHubPoller(node.g, "office", silent.URL(), "s3cret", std::chrono::milliseconds(300));
  ASSERT_OK(p);
  lib::CapturedLog log;
  runningPoller run(**p);
  EXPECT_TRUE(
      basetest::WaitFor([&] { return silent.Requests().size() == 1; }, std::chrono::seconds(5)));
  const auto took = run.stop();
  ASSERT_TRUE(took.has_value()) << "Run did not return after the stop request";
  EXPECT_LT(*took, std::chrono::seconds(3));
  EXPECT_EQ(silent.Requests().size(), 1u);
  EXPECT_TRUE(log.Contains("[HubPoller] Failed to fetch peer state: "));
}

}  // namespace
}  // namespace peer
