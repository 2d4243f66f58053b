// The App under many clients at once: nodes registering and polling, administrators browsing and
// editing, all on one App and one database.
#include "hub/app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "hub/hubtest/hubtest.hpp"
#include "lib/base/basetest/error_matchers.hpp"

namespace hub {
namespace {

// Covers both sides of the root directory rule: a missing directory makes NewApp fail and stays
// missing, while an existing one gets its database file.
TEST(App, NewAppNeedsAnExistingRootDirectory) {
  basetest::TempDir dir("hub");
  const std::string missing = dir.Path() + "/missing";
  EXPECT_THAT(NewApp(Config{.RootDir = missing}), testing::Not(basetest::IsOk()));
  EXPECT_FALSE(std::filesystem::exists(missing));

  // The trailing slash exercises the path join in NewApp: the file must still land directly in the
  // directory.
  auto app = NewApp(Config{.RootDir = dir.Path() + "/"});
  ASSERT_OK(app);
  EXPECT_TRUE(std::filesystem::exists(dir.File("db.sqlite3")));
}

TEST(App, ConcurrentClientsShareOneApp) {
  constexpr int nodes = 8, admins = 3, rounds = 10;
  hubtest::Server hub;
  db::Network net{.Name = "lab", .Network = {10, 51, 50, 0}};
  ASSERT_OK(hub.API().Network_Create(net));
  std::vector<db::Peer> peers;
  for (int i = 1; i <= nodes; ++i) {
    db::Peer p{.NetworkID = net.NetworkID,
               .PeerIP = static_cast<std::uint8_t>(i),
               .Name = "n" + std::to_string(i),
               .Port = 456};
    ASSERT_OK(hub.API().Peer_CreateNew(p));
    // Copied only after Peer_CreateNew, because the copy's APIKey signs the node in below and is
    // compared with the stored row at the end.
    peers.push_back(p);
  }
  std::atomic<int> failures{0};
  // Called from all eleven client threads, so it only bumps an atomic counter, which is checked
  // once they have joined.
  auto expect = [&](bool ok) {
    if (!ok) ++failures;
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < nodes; ++i) {
    // i is captured by value because the loop goes on changing it; peers is shared by reference
    // and no longer modified.
    threads.emplace_back([&, i] {
      auto c = hub.Connect();
      const hubtest::Fields auth = {{"Authorization", hubtest::BasicAuth("", peers[i].APIKey)}};
      for (int r = 0; r < rounds; ++r) {
        // Rounds 0 to 9 give key bytes 1 to 10, so the last registration is recognisable as the
        // value of rounds.
        const auto fill = static_cast<std::uint8_t>(r + 1);
        const std::string body = m::EncodeJSON(m::PeerInitArgs{
                                     .EncPubKey = m::Bytes(std::vector<std::uint8_t>(32, fill)),
                                     .PubSignKey = m::Bytes(std::vector<std::uint8_t>(32, fill)),
                                 }) +
                                 "\n";
        auto init = c->Do("POST", "/peer/init/", auth, body);
        expect(init.ok() && init->status == 200);
        // Without an If-None-Match header the poll is answered at once with 200 and the full
        // state.
        auto state = c->Do("GET", "/peer/fetch-state/", auth);
        expect(state.ok() && state->status == 200 && m::DecodeNetworkState(state->body).ok());
      }
    });
  }
  for (int i = 0; i < admins; ++i) {
    threads.emplace_back([&, i] {
      hubtest::Browser b(hub);
      b.SignIn();
      const std::string n = std::to_string(net.NetworkID);
      for (int r = 0; r < rounds; ++r) {
        expect(b.Get("/admin/network/view/?NetworkID=" + n).status == 200);
        // Every admin edits the same peer's port; its keys stay whatever the nodes register.
        auto edit = b.Post("/admin/peer/edit/?NetworkID=" + n + "&PeerIP=1",
                           {{"Name", "n1"}, {"Port", std::to_string(1000 + 10 * i + r)}});
        expect(edit.status == 303);
        expect(b.Get("/admin/network/hosts/?NetworkID=" + n).status == 200);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  // Each node's last registration is what is stored.
  for (const db::Peer& p : peers) {
    auto row = hub.API().Peer_Get(p.NetworkID, p.PeerIP);
    ASSERT_OK(row);
    // For peer 1 this can also expose an edit that wrote back an older key.
    EXPECT_EQ(row->PubKey, std::vector<std::uint8_t>(32, rounds));
    EXPECT_EQ(row->APIKey, p.APIKey);
  }
}

}  // namespace
}  // namespace hub
