// The node endpoints over loopback HTTP: exact reply bytes, registration and its refusals.
#include "hub/app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "hub/hubtest/hubtest.hpp"
#include "lib/base/basetest/error_matchers.hpp"
#include "lib/base/encoding.hpp"

namespace hub {
namespace {

using testing::HasSubstr;

// Builds the comma-separated run of n empty slots with no comma at either end: nulls(3) is
// "null,null,null" and nulls(0) is empty. Callers that put it next to an entry add the joining
// comma themselves.
std::string nulls(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += i == 0 ? "null" : ",null";
  return out;
}

// The default of 32 bytes is the key length that registration accepts; the refusal test passes 31
// and 33 to get "invalid public key". A distinct fill byte makes keys tell apart in comparisons.
m::Bytes key(std::uint8_t fill, std::size_t n = 32) {
  return m::Bytes(std::vector<std::uint8_t>(n, fill));
}

std::string initBody(const m::Bytes& enc, const m::Bytes& sign) {
  return m::EncodeJSON(m::PeerInitArgs{.EncPubKey = enc, .PubSignKey = sign}) + "\n";
}

// A hub with the network "lab" (10.51.50.0/24) and its peer 5 "gw", not registered yet.
class NodeAPI : public testing::Test {
 protected:
  // The network must be created before its peer, because gw takes the NetworkID that creation put
  // into net. Peer_CreateNew likewise completes gw, whose APIKey the tests use without reading the
  // row back. A constructor can't use the ASSERT macros, which return, so failures here are
  // recorded with EXPECT.
  NodeAPI() {
    EXPECT_OK(hub.API().Network_Create(net));
    gw.NetworkID = net.NetworkID;
    EXPECT_OK(hub.API().Peer_CreateNew(gw));
  }

  // Sends over the fixture's one shared connection, with the peer's API key as the password of an
  // empty user name. It suits requests that are answered at once; a held poll would block this
  // connection, which is why poll opens another.
  lib::Result<webtest::Response> call(const db::Peer& p, std::string_view method,
                                      std::string_view target, std::string_view body = {}) {
    return client->Do(method, target, {{"Authorization", hubtest::BasicAuth("", p.APIKey)}}, body);
  }
  // poll asks for the state on a connection of its own, as a node that holds tag and asks the
  // hub to wait (empty: the header is not sent).
  webtest::Response poll(const db::Peer& p, std::string_view tag, std::string_view prefer = {}) {
    hubtest::Fields h{{"Authorization", hubtest::BasicAuth("", p.APIKey)}};
    if (!tag.empty()) h.emplace_back("If-None-Match", tag);
    if (!prefer.empty()) h.emplace_back("Prefer", prefer);
    // The client is a temporary, so its connection ends with this statement. That lets a test
    // thread sit in a held poll while the main thread goes on making requests.
    auto resp = hub.Connect()->Do("GET", "/peer/fetch-state/", h);
    EXPECT_OK(resp);
    // The failure is already recorded above, so an empty response is returned and the caller's own
    // checks run without dereferencing a failed result.
    return resp.ok() ? *resp : webtest::Response{};
  }
  // waitHeld waits until n polls of the network are held.
  bool waitHeld(std::size_t n) {
    // A request reaches the held state some time after it is sent, so the count is polled: 500
    // tries 10 ms apart, about 5 seconds, before giving up. That is far below the 55 seconds the
    // polls ask for.
    for (int i = 0; i < 500; ++i) {
      if (hub.API().NetworkWatchers(net.NetworkID) == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // heldIn waits until the presence record of p counts n held polls.
  bool heldIn(const db::Peer& p, int n) {
    for (int i = 0; i < 500; ++i) {
      // This count belongs to the peer's presence record and is kept apart from the network's
      // watcher count, so tests check both. A peer with no record counts as 0, so heldIn(p, 0)
      // also holds for a peer that was never seen.
      auto rec = hub.App().presence.Get(peerKey{p.NetworkID, p.PeerIP});
      if ((rec ? rec->heldPolls : 0) == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Reads the row afresh, since a registration made over HTTP changes the database and not the
  // test's own copy of the peer.
  db::Peer stored(const db::Peer& p) {
    auto row = hub.API().Peer_Get(p.NetworkID, p.PeerIP);
    EXPECT_OK(row);
    return row.ok() ? *row : db::Peer{};
  }

  // The order of these members matters: client is initialised from hub, so hub comes first, and
  // since members are destroyed in reverse, the client goes before the server it talks to.
  hubtest::Server hub;
  std::unique_ptr<webtest::Client> client = hub.Connect();
  db::Network net{.Name = "lab", .Network = {10, 51, 50, 0}};
  db::Peer gw{.PeerIP = 5, .Name = "gw", .Port = 456};
};

// The peer gw has a row but no keys yet, and a peer shows in the state only once registered, so
// its slot is null like the others. The list has a slot for each value of a byte, 0 and 255
// included.
TEST_F(NodeAPI, FetchStateOfANetworkWithoutRegisteredPeersIs256Nulls) {
  auto resp = call(gw, "GET", "/peer/fetch-state/");
  ASSERT_OK(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->Header("Content-Type"), "application/json");
  EXPECT_EQ(resp->body, "{\"Peers\":[" + nulls(256) + "]}\n");
}

TEST_F(NodeAPI, RegistrationRepliesWithThePeerInItsOwnState) {
  auto resp = call(gw, "POST", "/peer/init/", initBody(key(1), key(2)));
  ASSERT_OK(resp);
  ASSERT_EQ(resp->status, 200) << resp->body;
  EXPECT_EQ(resp->Header("Content-Type"), "application/json");

  const db::Peer row = stored(gw);
  // The local gw still has the version from its creation, so a greater one in the row shows that
  // registering counts as a change of the peer.
  EXPECT_GT(row.Version, gw.Version);
  EXPECT_EQ(row.PubKey, std::vector<std::uint8_t>(32, 1));
  EXPECT_EQ(row.PubSignKey, std::vector<std::uint8_t>(32, 2));

  // The entry is spelled out by hand and not made with the encoder, so a change in field order,
  // field names or the form of an unset PublicIP fails here.
  const std::string entry = "{\"PeerIP\":5,\"Version\":" + std::to_string(row.Version) +
                            ",\"Name\":\"gw\",\"PublicIP\":\"\",\"Port\":456,\"Relay\":false,"
                            "\"PubKey\":\"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\","
                            "\"PubSignKey\":\"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=\"}";
  // Slots are found by position: 5 nulls fill indexes 0 to 4, the entry lands on index 5, its
  // PeerIP, and 250 more nulls make 5 + 1 + 250 = 256.
  const std::string peers = "{\"Peers\":[" + nulls(5) + "," + entry + "," + nulls(250) + "]}";
  EXPECT_EQ(resp->body, "{\"PeerIP\":5,\"Network\":\"CjMyAA==\",\"NetworkState\":" + peers + "}\n");

  // Every node of the network now fetches the same entry.
  db::Peer db{.NetworkID = net.NetworkID, .PeerIP = 9, .Name = "db"};
  // The new peer only fetches and doesn't register, so index 9 stays null and its reply can be
  // compared with the same text as gw's. Alone, the document ends in a newline; nested in the
  // registration reply it has none of its own.
  ASSERT_OK(hub.API().Peer_CreateNew(db));
  resp = call(db, "GET", "/peer/fetch-state/");
  ASSERT_OK(resp);
  EXPECT_EQ(resp->body, peers + "\n");
}

// Registering again needs no reset first: both keys are replaced and the version rises, while the
// API key stays, so the node can go on authenticating with it.
TEST_F(NodeAPI, SecondRegistrationReplacesKeysAndVersion) {
  auto first = call(gw, "POST", "/peer/init/", initBody(key(1), key(2)));
  ASSERT_OK(first);
  ASSERT_EQ(first->status, 200);
  const db::Peer before = stored(gw);
  auto second = call(gw, "POST", "/peer/init/", initBody(key(3), key(4)));
  ASSERT_OK(second);
  ASSERT_EQ(second->status, 200);
  const db::Peer after = stored(gw);
  EXPECT_GT(after.Version, before.Version);
  EXPECT_EQ(after.PubKey, std::vector<std::uint8_t>(32, 3));
  EXPECT_EQ(after.PubSignKey, std::vector<std::uint8_t>(32, 4));
  EXPECT_EQ(after.APIKey, before.APIKey);

  auto state = m::DecodePeerInitResp(second->body);
  ASSERT_OK(state);
  ASSERT_TRUE(state->NetworkState.Peers[5]);
  // The state in the reply must already hold the row as this very registration left it, not the
  // entry from the first one.
  EXPECT_EQ(state->NetworkState.Peers[5]->Version, after.Version);
  EXPECT_EQ(state->NetworkState.Peers[5]->PubKey, key(3));
}

TEST_F(NodeAPI, RefusedRegistrationChangesNothing) {
  struct row {
    std::string name;
    std::string body;
    std::string answer;  // a prefix of the 500 body; empty: any
  };
  const row rows[] = {
      {"empty body", "", ""},
      {"not JSON", "EncPubKey", ""},
      {"wrong type", "{\"EncPubKey\":5}", ""},
      {"not base64", "{\"EncPubKey\":\"***\"}", ""},
      {"no keys", "{}\n", "invalid public key\n"},
      {"short key", initBody(key(1, 31), key(2)), "invalid public key\n"},
      {"long key", initBody(key(1), key(2, 33)), "invalid public key\n"},
      {"missing sign key", initBody(key(1), m::Bytes()), "invalid public key\n"},
  };
  // One snapshot serves all rows: since no refusal may change anything, the whole row is compared
  // with it after each request, which covers the version and the API key as well as the keys.
  const db::Peer before = stored(gw);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto resp = call(gw, "POST", "/peer/init/", r.body);
    ASSERT_OK(resp);
    EXPECT_EQ(resp->status, 500);
    EXPECT_EQ(resp->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_THAT(resp->body, testing::EndsWith("\n"));
    // The rows without an answer fail while the JSON or Base64 is decoded, and their wording is
    // left open; for them only the status, the content type and the final newline are checked.
    if (!r.answer.empty()) {
      EXPECT_EQ(resp->body, r.answer);
    }
    EXPECT_EQ(stored(gw), before);
  }
}

// The registration reads one JSON document; whatever follows it in the body is left unread.
TEST_F(NodeAPI, RegistrationReadsOnlyTheFirstDocument) {
  const std::string doc = m::EncodeJSON(m::PeerInitArgs{.EncPubKey = key(1), .PubSignKey = key(2)});
  // The first three rows put text after a complete document, the fourth also puts white space
  // before it. The last has braces, a bracket and an escaped quote inside a string, which must not
  // be taken for the document's end, and a Name field that is ignored.
  const std::string rows[] = {
      doc + "x",
      doc + "\n{}",
      doc + "]",
      " \n" + doc + "{\"EncPubKey\":5}",
      "{\"Name\":\"}{]\\\"\",\"EncPubKey\":\"" + lib::Base64Encode(key(1)) +
          "\",\"PubSignKey\":\"" + lib::Base64Encode(key(2)) + "\"}}",
  };
  for (const std::string& body : rows) {
    SCOPED_TRACE(body);
    auto resp = call(gw, "POST", "/peer/init/", body);
    ASSERT_OK(resp);
    EXPECT_EQ(resp->status, 200) << resp->body;
    EXPECT_EQ(stored(gw).PubKey, std::vector<std::uint8_t>(32, 1));
  }
}

// The peer's row outlives its network: its key still authenticates, so the answer is the failed
// lookup's 500 and not a 401, and the row can still be read afterwards to show that no key was
// stored.
TEST_F(NodeAPI, PeerOfADeletedNetworkCannotRegister) {
  ASSERT_OK(hub.API().Network_Delete(net));
  auto resp = call(gw, "POST", "/peer/init/", initBody(key(1), key(2)));
  ASSERT_OK(resp);
  EXPECT_EQ(resp->status, 500);
  EXPECT_EQ(resp->body, "sql: no rows in result set\n");
  EXPECT_TRUE(stored(gw).PubKey.empty());
}

TEST_F(NodeAPI, FullNetworkStateHoldsEveryRegisteredPeerAtItsIndex) {
  std::vector<db::Peer> peers;
  for (int ip = 1; ip <= 254; ++ip) {
    // The fixture has already created peer 5, so it is left out here and registered after the
    // loop.
    if (ip == gw.PeerIP) continue;
    db::Peer p{.NetworkID = net.NetworkID,
               .PeerIP = static_cast<std::uint8_t>(ip),
               .Name = "p" + std::to_string(ip),
               .PublicIP = {192, 0, 2, static_cast<std::uint8_t>(ip)},
               .Port = static_cast<std::uint16_t>(40000 + ip),
               .Relay = ip % 2 == 0};
    ASSERT_OK(hub.API().Peer_CreateNew(p));
    // The fill byte equals the peer's own byte, so an entry that ended up in another peer's slot
    // would show the wrong key.
    ASSERT_OK(hub.API().Peer_Init(p, {key(static_cast<std::uint8_t>(ip)), key(7)}));
    // The copy is taken after Peer_Init because registering puts the new version into p, and the
    // versions are compared with the fetched state below.
    peers.push_back(p);
  }
  ASSERT_OK(hub.API().Peer_Init(gw, {key(5), key(7)}));
  peers.push_back(gw);

  auto resp = call(gw, "GET", "/peer/fetch-state/");
  ASSERT_OK(resp);
  ASSERT_EQ(resp->status, 200);
  auto state = m::DecodeNetworkState(resp->body);
  ASSERT_OK(state);
  // Bytes 0 and 255 are not given to peers by the loop, so even a full network of 254 leaves these
  // two slots empty.
  EXPECT_FALSE(state->Peers[0]);
  EXPECT_FALSE(state->Peers[255]);
  for (const db::Peer& p : peers) {
    SCOPED_TRACE(p.Name);
    const auto& e = state->Peers[p.PeerIP];
    ASSERT_TRUE(e);
    EXPECT_EQ(e->PeerIP, p.PeerIP);
    EXPECT_EQ(e->Version, p.Version);
    EXPECT_EQ(e->Name, p.Name);
    EXPECT_EQ(e->PublicIP, m::Bytes(p.PublicIP));
    EXPECT_EQ(e->Port, p.Port);
    EXPECT_EQ(e->Relay, p.Relay);
    EXPECT_EQ(e->PubKey, m::Bytes(p.PubKey));
  }
  // The reply is the writer's document byte for byte, with one newline.
  EXPECT_EQ(resp->body, m::EncodeJSON(*state) + "\n");
}

// A poll answers from the state of the last poll until a peer write finishes; every kind of
// write shows in the next poll.
TEST_F(NodeAPI, FetchStateFollowsEveryPeerWrite) {
  ASSERT_OK(hub.API().Peer_Init(gw, {key(5), key(7)}));
  // The lambda returns a value, so it can't use the ASSERT macros; on a failure it records it and
  // returns an empty state, which the caller's checks can read.
  auto fetch = [&]() -> m::NetworkState {
    auto resp = call(gw, "GET", "/peer/fetch-state/");
    EXPECT_OK(resp);
    if (!resp.ok()) return {};
    EXPECT_EQ(resp->status, 200);
    auto state = m::DecodeNetworkState(resp->body);
    EXPECT_OK(state);
    return state.ok() ? *state : m::NetworkState{};
  };
  ASSERT_TRUE(fetch().Peers[5]);

  // The steps share this one peer and run in order, each starting from what the previous one left:
  // the edit needs the registration before it, and the second registration needs the reset.
  db::Peer db1{.NetworkID = net.NetworkID, .PeerIP = 9, .Name = "db1", .Port = 456};
  struct step {
    const char* what;
    std::function<lib::Error()> write;
    std::function<void(const m::NetworkState&)> check;
  };
  const step steps[] = {
      {"a new peer is not in the state before it registers",
       [&] { return hub.API().Peer_CreateNew(db1); },
       [](const m::NetworkState& s) { EXPECT_FALSE(s.Peers[9]); }},
      {"its registration adds it",
       [&] {
         return hub.API().Peer_Init(db1, {key(9), key(8)});
       },
       [](const m::NetworkState& s) { EXPECT_TRUE(s.Peers[9]); }},
      {"an edit shows",
       [&] {
         db1.Name = "db2";
         return hub.API().Peer_Update(db1);
       },
       [](const m::NetworkState& s) {
         ASSERT_TRUE(s.Peers[9]);
         EXPECT_EQ(s.Peers[9]->Name, "db2");
       }},
      {"a reset registration removes it", [&] { return hub.API().Peer_ResetRegistration(db1); },
       [](const m::NetworkState& s) { EXPECT_FALSE(s.Peers[9]); }},
      {"it registers again",
       [&] {
         return hub.API().Peer_Init(db1, {key(9), key(8)});
       },
       [](const m::NetworkState& s) { EXPECT_TRUE(s.Peers[9]); }},
      {"a new API key gives it a new version", [&] { return hub.API().Peer_NewAPIKey(db1); },
       [&](const m::NetworkState& s) {
         ASSERT_TRUE(s.Peers[9]);
         // The new version is read from db1 when the check runs, after Peer_NewAPIKey has updated
         // it, which works because the lambda captures by reference.
         EXPECT_EQ(s.Peers[9]->Version, db1.Version);
       }},
      {"a delete removes it", [&] { return hub.API().Peer_Delete(net.NetworkID, 9); },
       [](const m::NetworkState& s) { EXPECT_FALSE(s.Peers[9]); }},
  };
  for (const step& st : steps) {
    SCOPED_TRACE(st.what);
    fetch();  // the state of the moment is what the cache holds
    ASSERT_OK(st.write());
    // The fetch before the write has filled the cache, so this second one passes only if the write
    // made the hub drop or rebuild that state.
    st.check(fetch());
  }
}

// Long polls: every state carries its tag; a node that holds the current one is answered 304,
// at once or after a hold that a write that changes the state cuts short.

TEST_F(NodeAPI, EveryStateCarriesItsTagAndTheCurrentTagIsNotModified) {
  webtest::Response first = poll(gw, "");
  EXPECT_EQ(first.status, 200);
  const std::string tag = first.Header("ETag");
  EXPECT_TRUE(std::regex_match(tag, std::regex("\"[0-9a-f]{16}\""))) << tag;
  EXPECT_EQ(poll(gw, "").Header("ETag"), tag);  // the same state, the same tag
  // Cuts off the two quotes, leaving the 16 hex digits, from which the rows below make an unquoted
  // tag and a near miss.
  const std::string bare = tag.substr(1, tag.size() - 2);
  struct row {
    std::string ifNoneMatch;
    int status;
  };
  // A match may be weak, padded with spaces, anywhere in a list, or the star. The last row drops
  // the first digit and appends a 0, so it is well formed and of the right length but a different
  // tag, and gets the full document.
  const row rows[] = {
      {tag, 304},
      {"W/" + tag, 304},
      {"\"0000000000000000\", " + tag, 304},
      {" " + tag + " ", 304},
      {"*", 304},
      {"\"0000000000000000\"", 200},
      {bare, 200},  // unquoted: not an entity tag
      {"\"" + bare.substr(1) + "0\"", 200},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.ifNoneMatch);
    webtest::Response resp = poll(gw, r.ifNoneMatch);  // no wait asked: answered at once
    EXPECT_EQ(resp.status, r.status);
    EXPECT_EQ(resp.Header("ETag"), tag);
    if (r.status == 304) {
      EXPECT_EQ(resp.body, "");
      // A 304 carries the tag but no body, and no Content-Length header either.
      EXPECT_EQ(resp.Header("Content-Length"), "");
    } else {
      EXPECT_EQ(resp.body, first.body);
    }
  }
  // A write that changes the state changes the tag.
  ASSERT_OK(hub.API().Peer_Init(gw, {key(5), key(7)}));
  webtest::Response after = poll(gw, tag);
  EXPECT_EQ(after.status, 200);
  EXPECT_NE(after.Header("ETag"), tag);
}

TEST_F(NodeAPI, TheTagOfAnotherNetworkDoesNotMatch) {
  // Two networks with the same peers have the same state document, but not the same tag.
  db::Network other{.Name = "other", .Network = {10, 51, 51, 0}};
  ASSERT_OK(hub.API().Network_Create(other));
  db::Peer o{.NetworkID = other.NetworkID, .PeerIP = 5, .Name = "gw2", .Port = 456};
  ASSERT_OK(hub.API().Peer_CreateNew(o));
  webtest::Response mine = poll(gw, ""), theirs = poll(o, "");
  // Neither network has a registered peer, so both documents are the same 256 nulls. A tag made
  // from the document alone would be equal for both, so it has to depend on the network too.
  EXPECT_EQ(mine.body, theirs.body);
  EXPECT_NE(mine.Header("ETag"), theirs.Header("ETag"));
  // A tag that doesn't match gets the document at once even though a wait is asked for; the
  // watcher count of 0 confirms that nothing stayed held.
  EXPECT_EQ(poll(o, mine.Header("ETag"), "wait=55").status, 200);
  EXPECT_EQ(hub.API().NetworkWatchers(other.NetworkID), 0u);
}

TEST(PreferWait, ReadsTheFirstWaitPreference) {
  struct row {
    std::vector<std::string> fields;
    int want;
  };
  // Values above 55 are cut to 55, also when the digits overflow an integer, and anything that is
  // not a plain whole number counts as no wait, 0. With several fields the first wait counts:
  // "wait=4" then "wait=8" gives 4, but "return=minimal" is passed over and gives 8.
  const row rows[] = {
      {{}, 0},
      {{"wait=55"}, 55},
      {{"wait=0"}, 0},
      {{"WAIT=3"}, 3},
      {{"wait = 9"}, 9},
      {{"wait=\"7\""}, 7},
      {{"respond-async, wait=10"}, 10},
      {{"wait=5; x=y"}, 5},
      {{"wait=56"}, 55},
      {{"wait=99999999999999999999999999"}, 55},
      {{"wait=abc"}, 0},
      {{"wait=-1"}, 0},
      {{"wait=1.5"}, 0},
      {{"wait="}, 0},
      {{"wait"}, 0},
      {{"waiting=5"}, 0},
      {{"return=minimal"}, 0},
      {{"wait=4", "wait=8"}, 4},
      {{"return=minimal", "wait=8"}, 8},
  };
  for (const row& r : rows) {
    webutil::Header h;
    std::string name;
    for (const std::string& f : r.fields) {
      h.Add("Prefer", f);
      name += f + " | ";
    }
    SCOPED_TRACE(name);
    EXPECT_EQ(PreferWait(h).count(), r.want);
  }
}

TEST_F(NodeAPI, AHeldPollIsAnsweredWhenTheStateChanges) {
  // The peer must be registered first: only then is it part of the state, so that the later change
  // of its port changes the document and the tag.
  ASSERT_OK(hub.API().Peer_Init(gw, {key(5), key(7)}));
  const std::string tag = poll(gw, "").Header("ETag");
  // The thread writes these two and the main thread reads them only after the join, so they need
  // no lock.
  webtest::Response got;
  std::chrono::steady_clock::duration took{};
  std::thread node([&] {
    const auto start = std::chrono::steady_clock::now();
    got = poll(gw, tag, "wait=55");
    took = std::chrono::steady_clock::now() - start;
  });
  ASSERT_TRUE(waitHeld(1));
  EXPECT_TRUE(heldIn(gw, 1));  // the page shows the node online with a held poll
  // A write that the node does not see (a peer that has not registered) keeps it held.
  db::Peer db1{.NetworkID = net.NetworkID, .PeerIP = 9, .Name = "db1", .Port = 456};
  ASSERT_OK(hub.API().Peer_CreateNew(db1));
  // Gives the hub time to answer wrongly before the count is checked. The same pause is the lower
  // bound for took below: an answer in under 200 ms would mean the poll was not held through the
  // first write.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(hub.API().NetworkWatchers(net.NetworkID), 1u);
  // An administrator's edit that it sees answers it.
  const auto edit = std::chrono::steady_clock::now();
  // The edit starts from the stored row, so only the port differs from what the hub holds.
  db::Peer g = stored(gw);
  g.Port = 7000;
  ASSERT_OK(hub.API().Peer_Update(g));
  node.join();
  // The poll asked for 55 seconds, so an answer within one second of the edit can only come from
  // the change and not from the hold running out.
  EXPECT_LT(std::chrono::steady_clock::now() - edit, std::chrono::seconds(1));
  EXPECT_GT(took, std::chrono::milliseconds(200));
  EXPECT_EQ(got.status, 200);
  EXPECT_NE(got.Header("ETag"), tag);
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  EXPECT_EQ(got.Header("X-Content-Type-Options"), "nosniff");
  auto state = m::DecodeNetworkState(got.body);
  ASSERT_OK(state);
  ASSERT_TRUE(state->Peers[5]);
  EXPECT_EQ(state->Peers[5]->Port, 7000);
  EXPECT_EQ(poll(gw, got.Header("ETag")).status, 304);  // the answer is the current state
  EXPECT_EQ(hub.API().NetworkWatchers(net.NetworkID), 0u);
  EXPECT_TRUE(heldIn(gw, 0));
  EXPECT_TRUE(hub.log.Contains("\"GET /peer/fetch-state/ HTTP/1.1\" 200 "));
}

TEST_F(NodeAPI, AHeldPollEndsWith304AfterTheHoldTime) {
  // Shortens the hold for this test: the node still asks for 55 seconds, and the lower of the two
  // limits ends the wait. The bounds below check that it lasted the full 300 ms and did not run on
  // towards 55 seconds.
  hub.App().pollHoldLimit = std::chrono::milliseconds(300);
  const std::string tag = poll(gw, "").Header("ETag");
  const auto start = std::chrono::steady_clock::now();
  webtest::Response got = poll(gw, tag, "wait=55");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got.status, 304);
  EXPECT_EQ(got.Header("ETag"), tag);
  EXPECT_EQ(got.body, "");
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_TRUE(hub.log.Contains("\"GET /peer/fetch-state/ HTTP/1.1\" 304 0 "));
  EXPECT_EQ(hub.API().NetworkWatchers(net.NetworkID), 0u);
}

TEST_F(NodeAPI, AHeldPollOfAPeerDeletedMeanwhileIsNotAuthorized) {
  const std::string tag = poll(gw, "").Header("ETag");
  webtest::Response got;
  std::thread node([&] { got = poll(gw, tag, "wait=55"); });
  ASSERT_TRUE(waitHeld(1));
  // Since gw never registered, deleting it leaves the document as it was, all nulls. The 401
  // therefore comes from the peer's key no longer being valid when the poll is answered, though it
  // was valid when the hold began.
  ASSERT_OK(hub.API().Peer_Delete(net.NetworkID, gw.PeerIP));
  node.join();
  EXPECT_EQ(got.status, 401);
  EXPECT_EQ(got.body, "Not authorized\n");
}

TEST_F(NodeAPI, ANodeThatLeavesReleasesItsHeldPoll) {
  const std::string tag = poll(gw, "").Header("ETag");
  {
    // The request is sent raw because Do would block waiting for the reply. The end of this block
    // destroys the client and closes the connection, which is how the node leaves.
    auto c = hub.Connect();
    ASSERT_OK(c->SendRaw("GET /peer/fetch-state/ HTTP/1.1\r\nHost: hub\r\nAuthorization: " +
                         hubtest::BasicAuth("", gw.APIKey) + "\r\nIf-None-Match: " + tag +
                         "\r\nPrefer: wait=55\r\n\r\n"));
    ASSERT_TRUE(waitHeld(1));
    EXPECT_TRUE(heldIn(gw, 1));
  }
  EXPECT_TRUE(waitHeld(0));
  EXPECT_TRUE(heldIn(gw, 0));
  // The release has to come from the closed connection; a logged 304 would mean that the hub had
  // answered the poll instead.
  EXPECT_FALSE(hub.log.Contains("\"GET /peer/fetch-state/ HTTP/1.1\" 304"));
}

// Nodes behind one NAT share an address: their held polls are not bound by the cap on
// connections per address (64), which counts only connections without credentials.
TEST_F(NodeAPI, HeldPollsFromOneAddressGoBeyondItsConnectionCap) {
  ASSERT_OK(hub.API().Peer_Init(gw, {key(5), key(7)}));
  const std::string tag = poll(gw, "").Header("ETag");
  // Must stay above the cap of 64 for the test to mean anything.
  constexpr std::size_t nodes = 80;
  std::vector<std::unique_ptr<webtest::Client>> conns;
  for (std::size_t i = 0; i < nodes; ++i) {
    conns.push_back(hub.Connect());
    ASSERT_OK(
        conns.back()->SendRaw("GET /peer/fetch-state/ HTTP/1.1\r\nHost: hub\r\nAuthorization: " +
                              hubtest::BasicAuth("", gw.APIKey) + "\r\nIf-None-Match: " + tag +
                              "\r\nPrefer: wait=55\r\n\r\n"));
    // Each poll is held, and so has shown its credentials, before the next connection opens.
    // Opened all at once, the 80 could count as connections without credentials together and run
    // into the cap.
    ASSERT_TRUE(waitHeld(i + 1)) << i;
  }
  db::Peer g = stored(gw);
  g.Port = 7000;
  ASSERT_OK(hub.API().Peer_Update(g));
  // One edit answers all the held polls. The replies can be read one after another, since each
  // waits on its own connection.
  for (std::size_t i = 0; i < nodes; ++i) {
    SCOPED_TRACE(i);
    auto resp = conns[i]->ReadResponse();
    ASSERT_OK(resp);
    EXPECT_EQ(resp->status, 200);
  }
}

// The hub stops (server, then App with its held polls' thread) while polls are held: nothing is
// answered, nothing leaks, and no callback runs into what has gone.
TEST(HeldPolls, AHubThatStopsWithPollsHeldEndsCleanly) {
  // Held by pointer so that the test can destroy the hub at a chosen moment, while the clients are
  // still alive to see their connections end.
  auto hub = std::make_unique<hubtest::Server>();
  db::Network net{.Name = "lab", .Network = {10, 51, 50, 0}};
  ASSERT_OK(hub->API().Network_Create(net));
  db::Peer gw{.NetworkID = net.NetworkID, .PeerIP = 5, .Name = "gw", .Port = 456};
  ASSERT_OK(hub->API().Peer_CreateNew(gw));
  auto first = hub->Connect()->Do("GET", "/peer/fetch-state/",
                                  {{"Authorization", hubtest::BasicAuth("", gw.APIKey)}});
  ASSERT_OK(first);
  std::vector<std::unique_ptr<webtest::Client>> nodes;
  for (int i = 0; i < 3; ++i) {
    nodes.push_back(hub->Connect());
    ASSERT_OK(nodes.back()->SendRaw(
        "GET /peer/fetch-state/ HTTP/1.1\r\nHost: hub\r\nAuthorization: " +
        hubtest::BasicAuth("", gw.APIKey) + "\r\nIf-None-Match: " + first->Header("ETag") +
        "\r\nPrefer: wait=55\r\n\r\n"));
  }
  // The fixture's waitHeld isn't available in a plain TEST, so the same wait of about 5 seconds is
  // written out. All three polls must be held before the hub goes, or the shutdown would not be
  // tested with them.
  for (int i = 0; i < 500 && hub->API().NetworkWatchers(net.NetworkID) < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(hub->API().NetworkWatchers(net.NetworkID), 3u);
  hub.reset();
  for (auto& c : nodes) EXPECT_TRUE(c->Closed());
}

// ---- Link reports -------------------------------------------------------------------------------

// NodeReports adds peers 7 and 9 to "lab", and the network "lab2" with its peers 5 and 200.
class NodeReports : public NodeAPI {
 protected:
  // The base constructor has run by now, so "lab" has its ID and peer 5. The loops go over
  // pointers so that the IDs and API keys end up in the members and not in copies.
  NodeReports() {
    for (db::Peer* p : {&p7, &p9}) {
      p->NetworkID = net.NetworkID;
      EXPECT_OK(hub.API().Peer_CreateNew(*p));
    }
    EXPECT_OK(hub.API().Network_Create(net2));
    for (db::Peer* p : {&other5, &other200}) {
      p->NetworkID = net2.NetworkID;
      EXPECT_OK(hub.API().Peer_CreateNew(*p));
    }
  }

  // report posts body as p's report and returns status and body.
  std::pair<int, std::string> report(const db::Peer& p, std::string_view body) {
    auto resp = client->Do(
        "POST", "/peer/report/",
        {{"Authorization", hubtest::BasicAuth("", p.APIKey)}, {"Content-Type", "application/json"}},
        body);
    EXPECT_OK(resp);
    // Status and body come back as a pair, so one comparison covers both and prints both when it
    // fails. Status 0, which no HTTP reply has, stands for a request that got no response.
    return resp.ok() ? std::pair(resp->status, resp->body) : std::pair(0, std::string());
  }
  // stored returns the bytes of p's stored report, or -1 for none.
  std::vector<int> storedLinks(const db::Peer& p) {
    // The reports of a network are indexed by peer byte, with a null pointer where there is none.
    // The result {-1} for that case differs from the empty list of a report without links.
    auto r = hub.App().reports.Network(p.NetworkID)[p.PeerIP];
    if (!r) return {-1};
    std::vector<int> out;
    for (const linkEntry& e : r->Links) out.push_back(e.IP);
    return out;
  }

  db::Peer p7{.PeerIP = 7, .Name = "p7", .Port = 457};
  db::Peer p9{.PeerIP = 9, .Name = "p9", .Port = 459};
  db::Network net2{.Name = "lab2", .Network = {10, 51, 52, 0}};
  // Shares byte 5 with gw on purpose: a report filed by the byte alone, without the network, would
  // turn up under the wrong peer.
  db::Peer other5{.PeerIP = 5, .Name = "other5", .Port = 458};
  db::Peer other200{.PeerIP = 200, .Name = "other200", .Port = 460};
};

TEST_F(NodeReports, GoodReportIsTakenWithNoContent) {
  // The links are sent as 9 then 7 but expected as 7 then 9, so the stored report is sorted by
  // byte. The tx_bytes of link 7 is the largest unsigned 64-bit value, which would lose digits if
  // read as a double or overflow as a signed number.
  const std::string body =
      R"({"links":[{"ip":9,"up":true,"path":"relayed","via":7,"last_received_s":3,)"
      R"("tx_bytes":1,"tx_packets":1,"rx_bytes":2,"rx_packets":2},)"
      R"({"ip":7,"up":true,"path":"direct","address":"198.51.100.2:5002","via":null,)"
      R"("tx_bytes":18446744073709551615,"tx_packets":0,"rx_bytes":0,"rx_packets":0}]})";
  auto resp = client->Do(
      "POST", "/peer/report/",
      {{"Authorization", hubtest::BasicAuth("", gw.APIKey)}, {"Content-Type", "application/json"}},
      body);
  ASSERT_OK(resp);
  EXPECT_EQ(resp->status, 204);
  EXPECT_EQ(resp->body, "");
  auto r = hub.App().reports.Network(net.NetworkID)[5];
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Links, (std::vector<linkEntry>{
                          {.IP = 7,
                           .Up = true,
                           .Direct = true,
                           .Address = "198.51.100.2:5002",
                           .TxBytes = 18446744073709551615u},
                          {.IP = 9,
                           .Up = true,
                           .Via = 7,
                           .LastReceivedS = 3,
                           .TxBytes = 1,
                           .TxPackets = 1,
                           .RxBytes = 2,
                           .RxPackets = 2},
                      }));
  // Nothing else holds it: the other network has no report, nor has any other peer.
  EXPECT_EQ(storedLinks(other5), std::vector<int>{-1});
  // Being named in gw's report doesn't give p7 a report of its own.
  EXPECT_EQ(storedLinks(p7), std::vector<int>{-1});
  // An empty report is a report too: a node whose peers all left.
  EXPECT_EQ(report(gw, R"({"links":[]})").first, 204);
  EXPECT_EQ(storedLinks(gw), std::vector<int>{});
}

// Every refusal is a 400 with its reason, and the report taken before stays.
TEST_F(NodeReports, BadReportsAreRefusedAndThePreviousOneStays) {
  // Stores a valid report with the single link 7; after each refusal below, that link must still
  // be what is stored.
  ASSERT_EQ(report(gw, R"({"links":[{"ip":7,"up":false}]})").first, 204);
  const auto link = [](const std::string& inner) { return R"({"links":[)" + inner + "]}"; };
  // The padding alone is 60 * 1024 = 61440 bytes, exactly the limit. The 19 characters before it
  // and the 2 after it make 61461, the size named in the expected message.
  const std::string oversized = R"({"links":[],"pad":")" + std::string(60 * 1024, 'x') + R"("})";
  struct row {
    const char* name;
    std::string body;
    std::string want;
  };
  // The index in a message is the link's position in the list, so a fault in the second link says
  // links[1]. Bytes 0 and 255 pass as bytes and fail only because no such peer exists, unlike 256
  // and -7. Byte 5 is refused because it is gw's own.
  const row rows[] = {
      {"not JSON", R"({"links":[)", "malformed report: not a JSON document\n"},
      {"empty", "", "malformed report: not a JSON document\n"},
      {"not an object", "[]", "malformed report: not an object\n"},
      {"no links", R"({"link":[]})", "malformed report: no list of links\n"},
      {"link not an object", link("7"), "malformed report: links[0]: not an object\n"},
      {"byte missing", link(R"({"up":false})"), "malformed report: links[0].ip: not a byte\n"},
      {"byte 256", link(R"({"ip":256,"up":false})"), "malformed report: links[0].ip: not a byte\n"},
      {"byte negative", link(R"({"ip":-7,"up":false})"),
       "malformed report: links[0].ip: not a byte\n"},
      {"up missing", link(R"({"ip":7})"), "malformed report: links[0].up: not a boolean\n"},
      {"unknown path", link(R"({"ip":7,"up":true,"path":"tunnel"})"),
       "malformed report: links[0].path: not \"direct\" or \"relayed\"\n"},
      {"bad address", link(R"({"ip":7,"up":true,"path":"direct","address":"here"})"),
       "malformed report: links[0].address: not an address and port\n"},
      {"negative count", link(R"({"ip":7,"up":false,"rx_bytes":-1})"),
       "malformed report: links[0].rx_bytes: not a count\n"},
      {"fractional count", link(R"({"ip":7,"up":false,"tx_packets":1.5})"),
       "malformed report: links[0].tx_packets: not a count\n"},
      {"second link bad", link(R"({"ip":7,"up":false},{"ip":9,"up":"yes"})"),
       "malformed report: links[1].up: not a boolean\n"},
      {"oversized", oversized, "report too large: 61461 bytes, at most 61440\n"},
      {"byte 0", link(R"({"ip":0,"up":false})"), "peer 0 is not in the network\n"},
      {"byte 255", link(R"({"ip":255,"up":false})"), "peer 255 is not in the network\n"},
      {"no such row", link(R"({"ip":8,"up":false})"), "peer 8 is not in the network\n"},
      {"its own byte", link(R"({"ip":5,"up":false})"), "peer 5 is the reporting peer\n"},
      {"relay not in the network", link(R"({"ip":7,"up":true,"path":"relayed","via":8})"),
       "relay 8 is not in the network\n"},
      {"duplicate byte",
       link(R"({"ip":7,"up":false},{"ip":9,"up":false},{"ip":7,"up":true,"path":"direct"})"),
       "peer 7 is reported twice\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(report(gw, r.body), std::pair(400, r.want));
    EXPECT_EQ(storedLinks(gw), std::vector<int>{7});
  }
}

// A node of another network names the bytes of its own network only: 7 and 9 exist in "lab",
// not in "lab2", and that network's report never reaches "lab".
TEST_F(NodeReports, AForeignNetworksKeyReportsItsOwnNetworkOnly) {
  struct row {
    const char* name;
    std::string body;
    int status;
    std::string want;
  };
  // In the relay row the link's own byte, 200, exists in "lab2", so the refusal comes from the
  // relay 9 alone. Only the last row is accepted, which is why the stored report checked after the
  // loop lists just 200.
  const row rows[] = {
      {"lab's bytes", R"({"links":[{"ip":7,"up":false}]})", 400, "peer 7 is not in the network\n"},
      {"lab's relay", R"({"links":[{"ip":200,"up":true,"path":"relayed","via":9}]})", 400,
       "relay 9 is not in the network\n"},
      {"its own network", R"({"links":[{"ip":200,"up":false}]})", 204, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(report(other5, r.body), std::pair(r.status, r.want));
  }
  EXPECT_EQ(storedLinks(other5), std::vector<int>{200});
  // Slot 5 of "lab" belongs to gw, the peer with the same byte as the reporter; it must still be
  // empty.
  EXPECT_EQ(hub.App().reports.Network(net.NetworkID)[5], nullptr);
}

TEST_F(NodeReports, NeedsTheAPIKey) {
  auto resp = client->Do("POST", "/peer/report/", {{"Authorization", hubtest::BasicAuth("", "x")}},
                         R"({"links":[]})");
  ASSERT_OK(resp);
  EXPECT_EQ(resp->status, 401);
  EXPECT_EQ(resp->body, "Not authorized\n");
  // Compares the whole table with one of 256 null pointers, so a report stored under any byte of
  // the network would fail the test.
  EXPECT_EQ(hub.App().reports.Network(net.NetworkID),
            (std::array<std::shared_ptr<const linkReport>, 256>{}));
}

}  // namespace
}  // namespace hub
