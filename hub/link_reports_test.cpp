#include "hub/link_reports.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace hub {
namespace {

constexpr std::int64_t t0 = 1'700'000'000;

db::Peer peer(std::uint8_t ip, std::string name) {
  return db::Peer{.NetworkID = 1, .PeerIP = ip, .Name = std::move(name)};
}

linkEntry up(std::uint8_t ip, std::optional<std::uint8_t> via = std::nullopt) {
  return {.IP = ip, .Up = true, .Direct = !via, .Via = via};
}
linkEntry down(std::uint8_t ip) { return {.IP = ip}; }

// texts returns the matrix's rows as "byte: cell cell ...", with "." for the node itself.
std::vector<std::string> texts(const tmpl::Value& m) {
  std::vector<std::string> out;
  for (const tmpl::Value& row : m["Rows"]) {
    std::string line = std::to_string(row["PeerIP"].get<int>()) + ":";
    for (const tmpl::Value& c : row["Cells"]) {
      const std::string t = c["Text"].get<std::string>();
      line += " " + (t.empty() ? std::string(".") : t);
    }
    out.push_back(line);
  }
  return out;
}

// Four peers: 1 the relay, 2 and 3 behind NATs, 4 never reported. Each row is one node's view;
// where two views of one pair differ, both cells carry the mark.
TEST(linkMatrixValue, EachRowIsOneNodesViewAndDisagreementsShowOnBothEnds) {
  const std::vector<db::Peer> peers = {peer(3, "c"), peer(1, "relay"), peer(2, "b"), peer(4, "d")};
  std::array<std::shared_ptr<const linkReport>, 256> reports{};
  reports[1] = std::make_shared<const linkReport>(
      linkReport{.ReceivedAt = t0 - 5, .Links = {up(2), up(3), down(4)}});
  // 2 sees 3 relayed through 1, but 3 sees 2 down; 2 has not reported 4 at all.
  reports[2] = std::make_shared<const linkReport>(
      linkReport{.ReceivedAt = t0 - 130, .Links = {up(1), up(3, 1)}});
  reports[3] = std::make_shared<const linkReport>(
      linkReport{.ReceivedAt = t0, .Links = {up(1), down(2), down(4)}});
  // An up relayed link whose relay is unknown is "R".
  const tmpl::Value m = linkMatrixValue(peers, reports, t0);

  std::vector<int> columns;
  for (const tmpl::Value& c : m["Columns"]) columns.push_back(c["PeerIP"].get<int>());
  EXPECT_EQ(columns, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_THAT(texts(m), testing::ElementsAre("1: . D D X", "2: D . R1! -", "3: D X! . X"));

  const tmpl::Value& row2 = m["Rows"][1];
  EXPECT_EQ(row2["Age"], "2 min ago");
  EXPECT_EQ(row2["Cells"][2]["Class"], "relayed disagree");
  EXPECT_EQ(row2["Cells"][2]["Title"],
            "b (2) to c (3): relayed via 1; the other end disagrees, 2 min ago");
  EXPECT_EQ(row2["Cells"][3]["Class"], "none");
  EXPECT_EQ(row2["Cells"][3]["Title"], "b (2) to d (4): not in the report, 2 min ago");
  EXPECT_EQ(m["Rows"][2]["Cells"][1]["Class"], "down disagree");
  EXPECT_EQ(m["Rows"][0]["Cells"][0]["Class"], "self");
  EXPECT_EQ(m["Rows"][0]["Cells"][1]["Class"], "direct");
}

TEST(linkMatrixValue, TitlesCarryTheAddressTheRelayAndTheLastPacket) {
  const std::vector<db::Peer> peers = {peer(1, "a"), peer(2, "b"), peer(3, "c")};
  std::array<std::shared_ptr<const linkReport>, 256> reports{};
  linkEntry direct = up(2);
  direct.Address = "198.51.100.2:5002";
  direct.LastReceivedS = 3;
  linkEntry unknownRelay{.IP = 3, .Up = true};
  reports[1] = std::make_shared<const linkReport>(
      linkReport{.ReceivedAt = t0 + 20, .Links = {direct, unknownRelay}});  // clock stepped back
  const tmpl::Value m = linkMatrixValue(peers, reports, t0);
  EXPECT_THAT(texts(m), testing::ElementsAre("1: . D R"));
  EXPECT_EQ(m["Rows"][0]["Cells"][1]["Title"],
            "a (1) to b (2): direct 198.51.100.2:5002, last packet 3 s ago, 0 s ago");
  EXPECT_EQ(m["Rows"][0]["Cells"][2]["Title"], "a (1) to c (3): relayed, 0 s ago");
  // Two relayed ends agree, whichever relay each uses.
  reports[3] = std::make_shared<const linkReport>(linkReport{.Links = {up(1, 2)}});
  EXPECT_THAT(texts(linkMatrixValue(peers, reports, t0)),
              testing::ElementsAre("1: . D R", "3: R2 - ."));
}

TEST(linkMatrixValue, NoReportsNoRows) {
  const tmpl::Value m = linkMatrixValue({peer(1, "a")}, {}, t0);
  EXPECT_EQ(m["Columns"].size(), 1u);
  EXPECT_TRUE(m["Rows"].empty());
}

// The store keeps one report per peer and forgets deleted peers and networks; readers get
// snapshots that a later Put does not change.
TEST(linkReports, OneReportPerPeerUntilItsRowGoes) {
  linkReports s;
  s.Put(1, 2, {.ReceivedAt = 10, .Links = {down(3)}});
  const auto before = s.Network(1);
  s.Put(1, 2, {.ReceivedAt = 20, .Links = {up(3)}});
  s.Put(1, 3, {.ReceivedAt = 20});
  s.Put(7, 2, {.ReceivedAt = 30});
  ASSERT_TRUE(before[2]);
  EXPECT_EQ(before[2]->ReceivedAt, 10);
  EXPECT_EQ(s.Network(1)[2]->ReceivedAt, 20);

  s.ForgetPeer(1, 2);
  EXPECT_EQ(s.Network(1)[2], nullptr);
  EXPECT_NE(s.Network(1)[3], nullptr);
  s.ForgetNetwork(1);
  EXPECT_EQ(s.Network(1)[3], nullptr);
  EXPECT_NE(s.Network(7)[2], nullptr);
  s.ForgetPeer(99, 1);  // nothing there: nothing happens
}

TEST(linkReports, ConcurrentPutsAndReads) {
  linkReports s;
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i)
      s.Put(1, static_cast<std::uint8_t>(i % 254 + 1), {.ReceivedAt = i});
  });
  // Under ThreadSanitizer this shows the reads take the lock the writes take.
  for (int i = 0; i < 2000; ++i) {
    for (const auto& r : s.Network(1)) {
      if (r != nullptr) {
        EXPECT_GE(r->ReceivedAt, 0);
      }
    }
  }
  writer.join();
  std::size_t held = 0;
  for (const auto& r : s.Network(1)) held += r != nullptr ? 1 : 0;
  EXPECT_EQ(held, 254u);
}

}  // namespace
}  // namespace hub
