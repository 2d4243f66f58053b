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
#include "lib/base/version.hpp"
#include "peer/http_client.hpp"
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

  // withSelf is state with this node's own record (byte 1) and its own keys, as the hub lists a
  // registered node.
  m::NetworkState withSelf(m::NetworkState state) const {
    state.Peers[1] = std::make_shared<const m::Peer>(m::Peer{.PeerIP = 1,
                                                             .Version = 1,
                                                             .Name = "p1",
                                                             .Port = 4001,
                                                             .PubKey = node.g.PubKey,
                                                             .PubSignKey = node.g.PubSignKey});
    return state;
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
  const m::NetworkState state = withSelf(stateOf({{2, 7}}));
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
  EXPECT_EQ(reqs[0].header("User-Agent"), "zarn/" + std::string(lib::Version));
  // The first poll holds no tag: the hub answers with the whole state at once.
  EXPECT_EQ(reqs[0].header("If-None-Match"), std::nullopt);
  EXPECT_EQ(reqs[0].header("Prefer"), "wait=55");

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
  reply = jsonReply(m::EncodeJSON(withSelf(stateOf({{2, 7}}))));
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

// The stored state is applied before anything is asked of the hub; the first poll follows at
// once, since the stored state may be old and only a fetched one brings the hub's tag.
TEST_F(HubPollerTest, RunAppliesTheStoredStateAndThenPollsAtOnce) {
  ASSERT_OK(storeNetworkState("office", stateOf({{2, 7}})));
  {
    std::lock_guard l(mu);
    reply = jsonReply(m::EncodeJSON(withSelf(stateOf({{2, 8}}))));
  }
  lib::CapturedLog log;
  runningPoller run(*poller);
  std::vector<std::shared_ptr<const m::Peer>> handed;
  EXPECT_TRUE(basetest::WaitFor(
      [&] {
        const auto d = deliveries();
        for (const auto& p : d[2]) handed.push_back(p);
        return handed.size() >= 2;
      },
      std::chrono::seconds(5)));
  // The answer without a tag is today's hub: the next poll is a period away, and a stop in
  // that wait ends Run at once.
  const auto took = run.stop();
  ASSERT_TRUE(took.has_value()) << "Run did not return after the stop request";
  EXPECT_LT(*took, std::chrono::seconds(1));
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(handed[0]->Version, 7);
  EXPECT_EQ(handed[1]->Version, 8);
  EXPECT_EQ(hub.Requests().size(), 1u);
  EXPECT_TRUE(log.Lines().empty()) << log.Lines()[0];
}

TEST_F(HubPollerTest, RunPollsAtOnceWithoutAStoredState) {
  const m::NetworkState state = withSelf(stateOf({{2, 7}}));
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

// A stop requested while the first poll waits on a silent hub ends Run: the exchange is cut
// short (or has reached its limit); no second poll follows.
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

TEST(PollSchedule, FollowsAHoldingHubKeepsTheGridOtherwiseAndBacksOff) {
  using clock = std::chrono::steady_clock;
  using ms = std::chrono::milliseconds;
  const clock::time_point t0{seconds(1000)};
  using o = pollOutcome;
  struct step {
    o outcome;
    int started, now;  // ms after t0
    double jitter;
    int want;  // ms after t0
  };
  struct run {
    std::string name;
    std::vector<step> steps;
  };
  const run runs[] = {
      {"today's hub: the grid from the start",
       {{o::unheld, 0, 30, 0, 64000},
        {o::unheld, 64000, 64030, 0, 128000},
        {o::unheld, 128000, 200000, 0, 200000},
        {o::unheld, 200000, 200010, 0, 256000}}},
      {"a holding hub: at once, never two starts within 250 ms",
       {{o::changed, 0, 20, 0, 250},
        {o::held, 250, 55250, 0, 55250},
        {o::changed, 55250, 55260, 0, 55500},
        {o::changed, 55500, 56000, 0, 56000}}},
      {"a hub that stops holding: the grid starts again at that poll",
       {{o::changed, 0, 20, 0, 250},
        {o::unheld, 250, 260, 0, 64250},
        {o::unheld, 64250, 64260, 0, 128250}}},
      {"failures double from 1 s to the period, with jitter",
       {{o::failed, 0, 10, 0.5, 1010},
        {o::failed, 1010, 1020, 0.5, 3020},
        {o::failed, 3020, 3030, 0, 6030},
        {o::failed, 6030, 6040, 1, 16040},
        {o::failed, 20000, 20000, 0.5, 36000},
        {o::failed, 40000, 40000, 0.5, 72000},
        {o::failed, 80000, 80000, 1, 144000},  // 1.25 x 64 s is still 64 s
        {o::failed, 150000, 150000, 0, 198000}}},
      {"an answer ends the backoff",
       {{o::failed, 0, 10, 0, 760},
        {o::failed, 760, 770, 0, 2270},
        {o::changed, 2270, 2280, 0, 2520},
        {o::failed, 2520, 2530, 0, 3280}}},
      {"a failure leaves the grid; the next answer starts it anew",
       {{o::unheld, 0, 10, 0, 64000},
        {o::failed, 64000, 72000, 0, 72750},
        {o::unheld, 72750, 72760, 0, 136750}}},
  };
  for (const run& r : runs) {
    pollSchedule sched(t0);
    for (std::size_t i = 0; i < r.steps.size(); ++i) {
      SCOPED_TRACE(testing::Message() << r.name << ", step " << i + 1);
      const step& st = r.steps[i];
      const clock::time_point at =
          sched.Next(st.outcome, t0 + ms(st.started), t0 + ms(st.now), st.jitter);
      EXPECT_EQ(std::chrono::duration_cast<ms>(at - t0).count(), st.want);
    }
  }
}

// liveFixture is node 1 against a hub that speaks the long poll (or one of the hubs that do
// not), its poller asking for waits of the given length.
class LivePollTest : public HubPollerTest {
 protected:
  void start(peertest::liveHub::kind k, std::chrono::milliseconds maxHold = seconds(55),
             std::chrono::seconds wait = pollWait) {
    live = std::make_unique<peertest::liveHub>(doc(7), k, maxHold);
    lib::Result<std::unique_ptr<HubPoller>> p = NewHubPoller(
        node.g, "office", live->URL(), "s3cret", std::chrono::milliseconds(pollTimeout), wait);
    ASSERT_OK(p);
    poller = std::move(*p);
  }
  // doc is the state with peer 2 at version v.
  std::string doc(std::int64_t v) const {
    return m::EncodeJSON(withSelf(stateOf({{2, v}}))) + "\n";
  }
  // versionsHanded waits until slot 2 was handed a peer of version want, collecting what came.
  bool handed(std::int64_t want, std::chrono::milliseconds within) {
    return basetest::WaitFor(
        [&] {
          const auto d = deliveries();
          for (const auto& p : d[2]) {
            if (p != nullptr) got.push_back(p->Version);
          }
          return std::find(got.begin(), got.end(), want) != got.end();
        },
        within);
  }
  std::vector<std::int64_t> got;
  std::unique_ptr<peertest::liveHub> live;
};

TEST_F(LivePollTest, AChangeReachesTheNodeWithinASecond) {
  start(peertest::liveHub::kind::holds);
  lib::CapturedLog log;
  runningPoller run(*poller);
  ASSERT_TRUE(handed(7, seconds(5)));
  // 1. The first poll fetched the state; the second names its tag and is held.
  ASSERT_TRUE(basetest::WaitFor([&] { return live->FetchRequests().size() == 2; }, seconds(5)));
  ASSERT_TRUE(basetest::WaitFor([&] { return poller->Status().Held.load(); }, seconds(5)));
  EXPECT_NE(poller->Status().LastPoll.load(), 0);
  std::vector<peertest::hubRequest> reqs = live->FetchRequests();
  EXPECT_EQ(reqs[0].header("If-None-Match"), std::nullopt);
  EXPECT_EQ(reqs[1].header("If-None-Match"), peertest::liveHub::Tag(doc(7)));
  EXPECT_EQ(reqs[1].header("Prefer"), "wait=55");
  EXPECT_EQ(reqs[1].header("User-Agent"), "zarn/" + std::string(lib::Version));

  // 2. A change on the hub answers the held poll: the node has it well within a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto changed = std::chrono::steady_clock::now();
  live->Set(doc(8));
  ASSERT_TRUE(handed(8, seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - changed, std::chrono::seconds(1));
  auto [stored, err] = loadNetworkState("office");
  ASSERT_OK(err);
  EXPECT_EQ(m::EncodeJSON(stored) + "\n", doc(8));

  // 3. The next poll names the new tag and is held again; a stop cuts it short at once.
  ASSERT_TRUE(basetest::WaitFor([&] { return live->FetchRequests().size() == 3; }, seconds(5)));
  EXPECT_EQ(live->FetchRequests()[2].header("If-None-Match"), peertest::liveHub::Tag(doc(8)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto took = run.stop();
  ASSERT_TRUE(took.has_value()) << "Run did not return after the stop request";
  EXPECT_LT(*took, std::chrono::milliseconds(500));
  EXPECT_FALSE(poller->Status().Held.load());
  EXPECT_EQ(got, (std::vector<std::int64_t>{7, 8}));
  EXPECT_EQ(live->FetchRequests().size(), 3u);
}

// A poll the hub held for its whole wait ends in 304: nothing is applied, and the node asks
// again at once.
TEST_F(LivePollTest, AHeldPollAnsweredUnchangedIsAskedAgainAtOnce) {
  start(peertest::liveHub::kind::holds, seconds(55), seconds(1));
  runningPoller run(*poller);
  ASSERT_TRUE(basetest::WaitFor([&] { return live->FetchRequests().size() >= 4; }, seconds(6)));
  ASSERT_TRUE(run.stop().has_value());
  const std::vector<peertest::hubRequest> reqs = live->FetchRequests();
  EXPECT_EQ(reqs[1].header("Prefer"), "wait=1");
  for (std::size_t i = 2; i < reqs.size(); ++i) {
    SCOPED_TRACE(i);
    const auto gap = reqs[i].at - reqs[i - 1].at;
    EXPECT_GE(gap, std::chrono::milliseconds(900));  // the hub's hold, not a tight loop
    EXPECT_LT(gap, std::chrono::milliseconds(1500));
    EXPECT_EQ(reqs[i].header("If-None-Match"), peertest::liveHub::Tag(doc(7)));
  }
  // Only the first answer carried a state.
  EXPECT_EQ(deliveries()[2].size(), 1u);
}

// A holding hub may answer a held poll with the state the node has (woken without a change):
// after a long hold that is still a hub that holds; at once, it is one that does not.
TEST_F(LivePollTest, TheSameStateAfterALongHoldIsStillFollowed) {
  struct row {
    std::string name;
    std::chrono::milliseconds wakeAfter;  // after the held poll arrived
    bool askedAgainAtOnce;
  };
  const row rows[] = {
      {"after more than half the wait", std::chrono::milliseconds(1300), true},
      {"at once", std::chrono::milliseconds(50), false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    start(peertest::liveHub::kind::holds, seconds(55), seconds(2));
    {
      runningPoller run(*poller);
      ASSERT_TRUE(basetest::WaitFor([&] { return live->FetchRequests().size() == 2; }, seconds(5)));
      std::this_thread::sleep_for(r.wakeAfter);
      const auto woken = std::chrono::steady_clock::now();
      live->Wake();
      const bool again =
          basetest::WaitFor([&] { return live->FetchRequests().size() == 3; }, seconds(1));
      EXPECT_EQ(again, r.askedAgainAtOnce);
      if (again) {
        EXPECT_LT(live->FetchRequests()[2].at - woken, std::chrono::milliseconds(500));
      }
      ASSERT_TRUE(run.stop().has_value());
    }
    deliveries();
  }
}

// A hub that does not hold polls puts the node back on the 64-second period: at most one poll
// follows the first at once, and then none for a period.
TEST_F(LivePollTest, HubsThatDoNotHoldFallBackToThePeriod) {
  using k = peertest::liveHub::kind;
  struct row {
    std::string name;
    k kind;
    std::chrono::milliseconds maxHold;
    std::size_t want;  // polls within the window
  };
  const row rows[] = {
      {"today's hub: no tag", k::noTag, seconds(55), 1},
      {"a tag, and 304 at once", k::answersAtOnce, seconds(55), 2},
      {"a tag, and the whole state again", k::ignoresTag, seconds(55), 2},
      {"a hold far shorter than asked", k::holds, std::chrono::milliseconds(200), 2},
  };
  ASSERT_OK(storeNetworkState("office", withSelf(stateOf({{2, 7}}))));
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    start(r.kind, r.maxHold);
    lib::CapturedLog log;
    {
      runningPoller run(*poller);
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      ASSERT_TRUE(run.stop().has_value());
    }
    EXPECT_EQ(live->FetchRequests().size(), r.want);
    EXPECT_TRUE(log.Lines().empty()) << log.Lines()[0];
    EXPECT_NE(poller->Status().LastPoll.load(), 0);
    EXPECT_FALSE(poller->Status().Held.load());
    deliveries();  // the slots' queues are bounded: the next row's applications need room
  }
}

TEST_F(LivePollTest, FailuresBackOffFromAboutASecond) {
  start(peertest::liveHub::kind::fails);
  lib::CapturedLog log;
  {
    runningPoller run(*poller);
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    ASSERT_TRUE(run.stop().has_value());
  }
  const std::vector<peertest::hubRequest> reqs = live->FetchRequests();
  // At 0, after 0.75 to 1.25 s, then 1.5 to 2.5 s later.
  ASSERT_GE(reqs.size(), 2u);
  ASSERT_LE(reqs.size(), 3u);
  EXPECT_GE(reqs[1].at - reqs[0].at, std::chrono::milliseconds(700));
  EXPECT_LE(reqs[1].at - reqs[0].at, std::chrono::milliseconds(1400));
  if (reqs.size() == 3) {
    EXPECT_GE(reqs[2].at - reqs[1].at, std::chrono::milliseconds(1400));
  }
  EXPECT_EQ(poller->Status().LastPoll.load(), 0);
  EXPECT_TRUE(log.Contains("[HubPoller] Failed to unmarshal response from hub: "));
}

// Two hosts with one API key: the hub holds the keys of the one that registered last, and the
// other stops with one clear line instead of registering again.
TEST_F(LivePollTest, OtherKeysForThisPeerStopTheNode) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const m::NetworkState before = withSelf(stateOf({{2, 7}}));
  ASSERT_OK(storeNetworkState("office", before));
  const std::string stateBefore = *lib::ReadFile(peerStatePath("office"));
  struct row {
    std::string name;
    bool otherEnc, otherSign;
  };
  const row rows[] = {{"both keys", true, true},
                      {"the encryption key", true, false},
                      {"the signing key", false, true}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    m::NetworkState taken = withSelf(stateOf({{2, 8}}));
    m::Peer self = *taken.Peers[1];
    if (r.otherEnc) self.PubKey = m::Bytes(std::vector<std::uint8_t>(32, 0xee));
    if (r.otherSign) self.PubSignKey = m::Bytes(std::vector<std::uint8_t>(32, 0xee));
    taken.Peers[1] = std::make_shared<const m::Peer>(self);
    start(peertest::liveHub::kind::holds);
    live->Set(m::EncodeJSON(taken));
    EXPECT_EXIT(poller->pollHub(), ExitedWithCode(1),
                "^The hub holds other keys for this peer: another node registered with this API "
                "key\\. Stopping\\.\n$");
    // Never a registration; the state is not taken; the reason stays for `zarn -status`.
    for (const peertest::hubRequest& req : live->Requests()) EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(*lib::ReadFile(peerStatePath("office")), stateBefore);
    lib::Result<stopRecord> rec = loadStopRecord("office");
    ASSERT_OK(rec);
    EXPECT_EQ(rec->Reason,
              "The hub holds other keys for this peer: another node registered with this API key.");
    ASSERT_OK(removeStopRecord("office"));
  }
  // A record of this peer without keys is no conflict.
  m::NetworkState keyless = withSelf(stateOf({{2, 8}}));
  m::Peer self = *keyless.Peers[1];
  self.PubKey = m::Bytes();
  self.PubSignKey = m::Bytes();
  keyless.Peers[1] = std::make_shared<const m::Peer>(self);
  live->Set(m::EncodeJSON(keyless));
  EXPECT_EQ(poller->pollHub(), pollOutcome::changed);
  EXPECT_EQ(deliveries()[2].size(), 1u);
}

// An administrator's reset clears the peer's keys on the hub, so the hub lists the network
// without it: the node registers new keys and starts over with them.
TEST_F(LivePollTest, AResetRegistrationRegistersNewKeys) {
  struct row {
    std::string name;
    std::string initReply;
    pollOutcome want;
    std::vector<std::string> wantLog;  // prefixes of the lines
  };
  const std::string reset =
      "[HubPoller] The hub holds no keys for this peer (registration "
      "reset): registering again.";
  const row rows[] = {
      {"registered",
       initReply({10, 1, 2, 0}),
       pollOutcome::restarted,
       {reset, "Initialization successful.",
        "[HubPoller] Registered again with new keys: starting over."}},
      {"refused",
       peertest::hubReply(500, "database is locked\n"),
       pollOutcome::failed,
       {reset, "[HubPoller] Failed to register again: Failed to parse configuration: "}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_OK(storePeerConfig("office", node.g));
    start(peertest::liveHub::kind::holds);
    live->other = [&](const peertest::hubRequest&) { return peertest::hubAnswer(r.initReply); };
    live->Set(m::EncodeJSON(stateOf({{2, 8}})) + "\n");
    int restarts = 0;
    poller->Restart = [&] { ++restarts; };
    lib::CapturedLog log;
    EXPECT_EQ(poller->pollHub(), r.want);
    const std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), r.wantLog.size()) << testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_THAT(lines[i], ::testing::StartsWith(r.wantLog[i]));
    }
    EXPECT_EQ(restarts, r.want == pollOutcome::restarted ? 1 : 0);
    // The state without this node is not applied: the node starts over instead.
    EXPECT_TRUE(nothingQueued());

    auto [conf, err] = loadPeerConfig("office");
    ASSERT_OK(err);
    const std::vector<peertest::hubRequest> reqs = live->Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, "POST");
    EXPECT_EQ(reqs[1].target, "/peer/init/");
    if (r.want == pollOutcome::restarted) {
      EXPECT_NE(conf.PubKey, node.g.PubKey);
      EXPECT_NE(conf.PubSignKey, node.g.PubSignKey);
      EXPECT_EQ(reqs[1].body, m::EncodeJSON(m::PeerInitArgs{.EncPubKey = conf.PubKey,
                                                            .PubSignKey = conf.PubSignKey}) +
                                  "\n");
    } else {
      EXPECT_EQ(conf, static_cast<const LocalConfig&>(node.g));
    }
  }
}

// A registration whose answer is lost after the hub stored the keys: the next state shows this
// node's peer with the keys it sent. They are its own, not another node's: it registers them
// again and starts over with them, instead of stopping.
TEST_F(LivePollTest, ARegistrationWhoseAnswerWasLostIsTakenUpAgain) {
  ASSERT_OK(storePeerConfig("office", node.g));
  start(peertest::liveHub::kind::holds);
  std::mutex initMu;
  std::string initAnswer = peertest::hubReply(200, "");  // cut short: no configuration
  live->other = [&](const peertest::hubRequest&) {
    std::lock_guard l(initMu);
    return peertest::hubAnswer(initAnswer);
  };
  int restarts = 0;
  poller->Restart = [&] { ++restarts; };

  // 1. The registration after the reset fails.
  live->Set(m::EncodeJSON(stateOf({{2, 8}})) + "\n");
  EXPECT_EQ(poller->pollHub(), pollOutcome::failed);
  std::vector<peertest::hubRequest> reqs = live->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  lib::Result<m::PeerInitArgs> sent = m::DecodePeerInitArgs(reqs[1].body);
  ASSERT_OK(sent);

  // 2. Yet the hub had stored the keys: it lists this peer with them.
  m::NetworkState stored = stateOf({{2, 8}});
  stored.Peers[1] = std::make_shared<const m::Peer>(m::Peer{.PeerIP = 1,
                                                            .Version = 2,
                                                            .Name = "p1",
                                                            .PubKey = sent->EncPubKey,
                                                            .PubSignKey = sent->PubSignKey});
  live->Set(m::EncodeJSON(stored) + "\n");
  {
    std::lock_guard l(initMu);
    initAnswer = jsonReply(m::EncodeJSON(
        m::PeerInitResp{.PeerIP = 1, .Network = m::Bytes{10, 1, 2, 0}, .NetworkState = stored}));
  }
  lib::CapturedLog log;
  EXPECT_EQ(poller->pollHub(), pollOutcome::restarted);
  EXPECT_EQ(restarts, 1);
  EXPECT_THAT(log.Lines(),
              ::testing::ElementsAre(
                  "[HubPoller] Registering again with the keys of the attempt that failed.",
                  "Initialization successful.",
                  "[HubPoller] Registered again with new keys: starting over."));
  reqs = live->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[3].body, reqs[1].body);  // the same keys once more
  auto [conf, err] = loadPeerConfig("office");
  ASSERT_OK(err);
  EXPECT_EQ(conf.PubKey, sent->EncPubKey);
  EXPECT_EQ(conf.PubSignKey, sent->PubSignKey);
  EXPECT_FALSE(lib::ReadFile(configDir("office") + "/stopped.json").ok());
}

}  // namespace
}  // namespace peer
