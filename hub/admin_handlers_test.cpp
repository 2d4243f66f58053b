// The administration pages over loopback HTTP: answers, redirects, error texts and what each
// submit stores. The pages' HTML is the templates' business; here only their key texts count.
#include "hub/app.hpp"

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hub/api/password.hpp"
#include "hub/hubtest/hubtest.hpp"
#include "lib/base/basetest/error_matchers.hpp"

namespace hub {
namespace {

using hubtest::Browser;
using testing::HasSubstr;

// A hub and a signed-in browser.
class Admin : public testing::Test {
 protected:
  // The members are built before this body runs, so every test of the fixture starts with a hub up
  // and a browser holding a signed-in session.
  Admin() { b.SignIn(); }

  // Stores a network through the API instead of the form, so a test can set up its data without
  // leaning on the create page. EXPECT is used because gtest's ASSERT macros cannot stand in a
  // function that returns a value.
  db::Network network(std::string name, std::vector<std::uint8_t> addr) {
    db::Network n{.Name = std::move(name), .Network = std::move(addr)};
    EXPECT_OK(hub.API().Network_Create(n));
    // The caller gets the value the API call worked on; the tests go on to use its NetworkID in
    // their query strings.
    return n;
  }
  db::Peer peer(const db::Network& n, std::uint8_t ip, std::string name) {
    db::Peer p{.NetworkID = n.NetworkID, .PeerIP = ip, .Name = std::move(name), .Port = 456};
    EXPECT_OK(hub.API().Peer_CreateNew(p));
    return p;
  }
  static std::string id(std::int64_t v) { return std::to_string(v); }

  // Keep this above the browser: members are built in the order of declaration and destroyed in
  // reverse, and the browser is constructed from the hub.
  hubtest::Server hub;
  Browser b{hub};
};

// Signing in must hand out a new session id, not mark the existing session as signed in. The test
// keeps the id from before sign-in and uses it again at the end.
TEST(SignIn, RightPasswordReplacesTheSessionWithASignedInOne) {
  hubtest::Server hub;
  Browser b(hub);
  // Opening the form first gives the browser a signed-out session, whose id is kept for the
  // comparisons below.
  b.Get("/sign-in/");
  const std::string cookie = b.Cookie();

  webtest::Response wrong = b.Post("/sign-in/", {{"Password", "not the password"}});
  EXPECT_EQ(wrong.status, 500);
  EXPECT_EQ(wrong.body, "not authorized\n");
  // The start page serves as the probe for the session's state: it redirects to the sign-in form
  // when signed out and to the network list when signed in.
  EXPECT_EQ(b.Get("/").Header("Location"), "/sign-in/");

  webtest::Response right = b.Post("/sign-in/", {{"Password", hub.Password()}});
  EXPECT_EQ(right.status, 303);
  EXPECT_EQ(right.Header("Location"), "/");
  // One cookie header exactly, so the answer cannot carry the old and the new id side by side.
  EXPECT_THAT(right.Headers("Set-Cookie"), testing::SizeIs(1));
  EXPECT_NE(b.Cookie(), cookie);
  EXPECT_EQ(b.Get("/").Header("Location"), "/admin/network/list/");

  // Whoever knew the id from before sign-in holds a signed-out session only.
  Browser planted(hub);
  // The old id is sent as an explicit header from a second browser, because the first one has
  // moved on to its new cookie.
  EXPECT_EQ(planted.Do("GET", "/", {{"Cookie", "SessionID=" + cookie}}).Header("Location"),
            "/sign-in/");
}

// The GET shows a page and answers 200; it is the POST that ends the session and redirects.
TEST_F(Admin, SignOutEndsTheSession) {
  // A copy, since the browser's cookie changes when it is given a new session further down.
  const std::string old = b.Cookie();
  EXPECT_EQ(b.Get("/admin/sign-out/").status, 200);
  EXPECT_EQ(b.Post("/admin/sign-out/", {}).status, 303);
  auto s = hub.API().Session_Get(old);  // the row is gone, so this makes a new session
  ASSERT_OK(s);
  EXPECT_NE(s->SessionID, old);

  // The next visit starts over with a signed-out session under a fresh 32-character id.
  webtest::Response next = b.Get("/");
  EXPECT_EQ(next.Header("Location"), "/sign-in/");
  EXPECT_EQ(b.Cookie().size(), 32u);
  EXPECT_NE(b.Cookie(), old);
}

TEST_F(Admin, SignOutGoesOnWhenTheSessionCannotBeDeleted) {
  // The trigger makes SQLite abort a DELETE on the sessions table with the text 'kept', which the
  // log line is then expected to carry.
  hub.Exec("CREATE TRIGGER keep BEFORE DELETE ON sessions BEGIN SELECT RAISE(ABORT, 'kept'); END");
  const std::string id = b.Cookie();
  webtest::Response resp = b.Post("/admin/sign-out/", {});
  EXPECT_EQ(resp.status, 303);
  // An empty value with an expiry date in the past makes a browser drop its cookie, so this
  // browser is signed out even though the row stays in the table.
  EXPECT_THAT(resp.Headers("Set-Cookie"),
              testing::ElementsAre("SessionID=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT"));
  EXPECT_TRUE(hub.log.Contains("Failed to delete session: kept"))
      << testing::PrintToString(hub.log.Lines());
  // The row was not deleted, so its id still names a stored session. That is why the failure may
  // be logged but the id must not appear in a line of the log.
  for (const std::string& line : hub.log.Lines()) {
    EXPECT_THAT(line, testing::Not(HasSubstr(id)));
  }
}

TEST_F(Admin, EveryPageAnswersHTML) {
  const db::Network n = network("lab", {10, 51, 50, 0});
  const db::Peer p = peer(n, 3, "gw");
  const std::string q = "?NetworkID=" + id(n.NetworkID);
  // Pages about a network take q; pages about a single peer need the address byte as well.
  const std::string pq = q + "&PeerIP=3";
  struct row {
    std::string target;
    std::string text;
  };
  // The network has one peer here, so its delete page is expected to show the refusal text and not
  // a form.
  const row rows[] = {
      {"/admin/network/list/", "lab"},
      {"/admin/network/create/", "Create Network"},
      {"/admin/network/view/" + q, "gw"},
      {"/admin/network/delete/" + q, "You must first delete all peers."},
      {"/admin/peer/create/" + q, "New Peer"},
      {"/admin/peer/view/" + pq, p.APIKey},
      {"/admin/peer/edit/" + pq, "Edit Peer"},
      {"/admin/peer/delete/" + pq, "Delete gw"},
      {"/admin/password/edit/", "Change Password"},
      {"/admin/sign-out/", "Sign Out"},
  };
  for (const row& r : rows) {
    // Names the row's target in the output of a failed check, as the loop's assertions share the
    // same source lines.
    SCOPED_TRACE(r.target);
    webtest::Response resp = b.Get(r.target);
    EXPECT_EQ(resp.status, 200) << resp.body;
    EXPECT_EQ(resp.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_THAT(resp.body, HasSubstr(r.text));
  }
}

TEST_F(Admin, PagesOfAMissingNetworkOrPeerAnswerNotFound) {
  const db::Network n = network("lab", {10, 51, 50, 0});
  const std::string q = "?NetworkID=" + id(n.NetworkID);
  // An empty body stands for a field that does not scan: the answer is then checked by its prefix
  // alone, since the rest of the text varies with the field.
  struct row {
    std::string target;
    std::string body;
  };
  // Two kinds of failure are mixed here. Network 999 and peer 9 scan well but have no row in the
  // database. A missing id, the id x and the address 256 fail earlier, while the field is read: an
  // address is one byte, so 255 is the largest value that fits.
  const row rows[] = {
      {"/admin/network/view/?NetworkID=999", "sql: no rows in result set\n"},
      {"/admin/peer/view/" + q + "&PeerIP=9", "sql: no rows in result set\n"},
      {"/admin/network/view/", ""},
      {"/admin/network/view/?NetworkID=x", ""},
      {"/admin/peer/view/" + q + "&PeerIP=256", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.target);
    webtest::Response resp = b.Get(r.target);
    EXPECT_EQ(resp.status, 500);
    if (r.body.empty()) {
      EXPECT_THAT(resp.body, testing::StartsWith("Error in field "));
    } else {
      EXPECT_EQ(resp.body, r.body);
    }
  }
}

TEST_F(Admin, NetworkCreateStoresValidNetworksOnly) {
  // Occupies one name and one address, so that the two UNIQUE rows below can collide on each
  // separately: "taken" with a free address, then "lab2" with the address in use.
  network("taken", {10, 9, 9, 0});
  struct row {
    std::string name, addr;
    std::string error;  // empty: stored
  };
  const row rows[] = {
      {"Lab", "10.1.1.0", "invalid network name\n"},
      {"lab", "8.8.8.0", "non-private IP\n"},
      {"lab", "10.1.1.3", "invalid IP\n"},
      {"lab", "10.1.1", "invalid IP address \"10.1.1\"\n"},
      {"lab", "", "invalid IP\n"},
      {"taken", "10.1.1.0", "UNIQUE"},
      {"lab2", "10.9.9.0", "UNIQUE"},
      {" lab ", " 10.1.1.0 ", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name + " " + r.addr);
    // Counted afresh for each row: a refusal must leave the number as it was and a success must
    // raise it by one, so the last row goes from 1 network to 2.
    const auto before = hub.API().Network_List()->size();
    webtest::Response resp =
        b.Post("/admin/network/create/", {{"Name", r.name}, {"Network", r.addr}});
    if (r.error.empty()) {
      ASSERT_EQ(resp.status, 303) << resp.body;
      auto all = hub.API().Network_List();
      ASSERT_EQ(all->size(), before + 1);
      // Searching for "lab" without spaces checks the trimming too, as a name stored as " lab "
      // would not be found.
      auto it = std::find_if(all->begin(), all->end(), [](auto& n) { return n.Name == "lab"; });
      ASSERT_NE(it, all->end());
      EXPECT_EQ(it->Network, (std::vector<std::uint8_t>{10, 1, 1, 0}));
      EXPECT_EQ(resp.Header("Location"), "/admin/network/view/?NetworkID=" + id(it->NetworkID));
    } else {
      EXPECT_EQ(resp.status, 500);
      // A substring check, because the UNIQUE rows give just one word out of the database's longer
      // message.
      EXPECT_THAT(resp.body, HasSubstr(r.error));
      EXPECT_EQ(hub.API().Network_List()->size(), before);
    }
  }
}

// The rule is held in two places, the page and the submit, and the test checks both before and
// after the last peer goes.
TEST_F(Admin, NetworkWithPeersIsNotDeleted) {
  const db::Network n = network("lab", {10, 51, 50, 0});
  const db::Peer p = peer(n, 1, "gw");
  const std::string target = "/admin/network/delete/?NetworkID=" + id(n.NetworkID);

  webtest::Response page = b.Get(target);
  EXPECT_THAT(page.body, HasSubstr("You must first delete all peers."));
  EXPECT_THAT(page.body, testing::Not(HasSubstr("<form")));
  // Posts although the page offered no form, which proves that the handler checks for peers itself
  // and does not rely on the page hiding the button.
  webtest::Response refused = b.Post(target, {{"NetworkID", id(n.NetworkID)}});
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "network still has peers\n");
  EXPECT_OK(hub.API().Network_Get(n.NetworkID));

  // Removing the last peer through the API is enough to bring the form back and to let the same
  // POST succeed.
  ASSERT_OK(hub.API().Peer_Delete(n.NetworkID, p.PeerIP));
  EXPECT_THAT(b.Get(target).body, HasSubstr("<form"));
  webtest::Response done = b.Post(target, {{"NetworkID", id(n.NetworkID)}});
  EXPECT_EQ(done.status, 303);
  EXPECT_EQ(done.Header("Location"), "/admin/network/list/");
  EXPECT_THAT(hub.API().Network_Get(n.NetworkID), testing::Not(basetest::IsOk()));
}

// Checks the order, the content type and the case of a network without peers.
TEST_F(Admin, HostsListingIsPlainTextInAddressOrder) {
  const db::Network n = network("lab", {10, 51, 50, 0});
  const db::Network empty = network("empty", {10, 51, 51, 0});
  // Address 7 is stored before address 1, so the expected order cannot come from the order of
  // insertion.
  peer(n, 7, "db");
  peer(n, 1, "gw");  // not registered: listed all the same

  webtest::Response resp = b.Get("/admin/network/hosts/?NetworkID=" + id(n.NetworkID));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(resp.body, "10.51.50.1 gw\n10.51.50.7 db\n");

  // No peers is no error: the answer is a 200 with an empty body.
  resp = b.Get("/admin/network/hosts/?NetworkID=" + id(empty.NetworkID));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "");
}

// The network page's link matrix, as text: a row per reporting node, a cell per peer, the
// disagreeing pair marked on both ends, and the reports of a deleted peer gone with it.
TEST_F(Admin, NetworkPageShowsTheLinkMatrix) {
  const db::Network n = network("lab", {10, 51, 50, 0});
  const std::string page = "/admin/network/view/?NetworkID=" + id(n.NetworkID);
  EXPECT_THAT(b.Get(page).body, testing::Not(HasSubstr("Links")));  // no peers, no matrix
  const db::Peer relay = peer(n, 1, "relay");
  const db::Peer a = peer(n, 2, "a");
  const db::Peer c = peer(n, 3, "c");
  // With peers but no reports yet, the heading appears with a note in place of the table.
  EXPECT_THAT(b.Get(page).body, HasSubstr("<h3>Links</h3>\n    <p>No link reports.</p>"));

  // Sends a link report as the peer's node would: over its own connection, with an empty user name
  // and the API key as the password. The ASSERTs leave just this lambda when they fail; the test
  // itself runs on.
  const auto report = [&](const db::Peer& p, std::string_view body) {
    auto conn = hub.Connect();
    auto resp = conn->Do("POST", "/peer/report/",
                         {{"Authorization", hubtest::BasicAuth("", p.APIKey)}}, body);
    ASSERT_OK(resp);
    ASSERT_EQ(resp->status, 204) << resp->body;
  };
  report(relay, R"({"links":[{"ip":2,"up":true,"path":"direct","address":"203.0.113.2:5002"},)"
                R"({"ip":3,"up":true,"path":"direct"}]})");
  // Node a says it reaches c through peer 1, while c's report just below says that its link to a
  // is down. This is the one pair whose two ends disagree.
  report(a, R"({"links":[{"ip":1,"up":true,"path":"direct"},)"
            R"({"ip":3,"up":true,"path":"relayed","via":1}]})");
  report(c, R"({"links":[{"ip":1,"up":true,"path":"direct"},{"ip":2,"up":false}]})");

  const std::string body = b.Get(page).body;
  // Column heads show the address byte and keep the peer's name in the title.
  EXPECT_THAT(body, HasSubstr("<tr><th>from \\ to</th><th title=\"relay\">1</th>"
                              "<th title=\"a\">2</th><th title=\"c\">3</th></tr>"));
  // The relay's complete row: its own cell is empty with the class self, and the two direct links
  // show D. The address is part of the title only for a, since the report gave none for c.
  EXPECT_THAT(body, HasSubstr("<tr><th title=\"relay, reported 0 s ago\">1</th>"
                              "<td class=\"self\" title=\"relay\"></td>"
                              "<td class=\"direct\" title=\"relay (1) to a (2): direct "
                              "203.0.113.2:5002, 0 s ago\">D</td>"
                              "<td class=\"direct\" title=\"relay (1) to c (3): direct, 0 s "
                              "ago\">D</td></tr>"));
  // Row a's last cell: R1 is a link relayed through peer 1, and the exclamation mark flags the
  // disagreement. The closing row tag in the pattern ties it to the last column, which is c's.
  EXPECT_THAT(body, HasSubstr(">R1!</td></tr>"));
  EXPECT_THAT(body, HasSubstr("<td class=\"down disagree\" title=\"c (3) to a (2): down; the "
                              "other end disagrees, 0 s ago\">X!</td>"));

  // The deleted peer's row goes; the others keep it as a column no more.
  ASSERT_EQ(b.Post("/admin/peer/delete/", {{"NetworkID", id(n.NetworkID)}, {"PeerIP", "3"}}).status,
            303);
  const std::string after = b.Get(page).body;
  // This title belongs to the head of c's own row, so its absence shows that the report c sent has
  // gone from the page.
  EXPECT_THAT(after, testing::Not(HasSubstr("title=\"c, reported")));
  // R1 stood in a's row under column c. It must vanish although a's own report was not withdrawn.
  EXPECT_THAT(after, testing::Not(HasSubstr("R1")));
}

// A full network: 254 reporting nodes, each reporting the 253 others, make 254 rows of 254
// cells, each with its title.
TEST_F(Admin, NetworkPageShowsAFullNetworksMatrix) {
  const db::Network n = network("lab", {10, 51, 50, 0});
  for (int ip = 1; ip <= 254; ++ip)
    peer(n, static_cast<std::uint8_t>(ip), "p" + std::to_string(ip));
  for (int from = 1; from <= 254; ++from) {
    // One report per node, built in memory with a fixed time of receipt.
    linkReport r{.ReceivedAt = 1'700'000'000};
    for (int to = 1; to <= 254; ++to) {
      if (to == from) continue;
      // The two remainders mix the kinds of link: target 4 is up and direct, 5 is up but not
      // direct, and 6 is marked down.
      r.Links.push_back(
          {.IP = static_cast<std::uint8_t>(to), .Up = to % 3 != 0, .Direct = to % 2 == 0});
    }
    // Puts the report straight into the App's store, which saves 254 authenticated requests. The
    // report may be moved from, as the loop builds a new one in the next round.
    hub.App().reports.Put(n.NetworkID, static_cast<std::uint8_t>(from), std::move(r));
  }
  // The time is measured around the one request and recorded below; no limit is asserted, so a
  // slow machine does not fail the test.
  const auto t0 = std::chrono::steady_clock::now();
  const webtest::Response resp = b.Get("/admin/network/view/?NetworkID=" + id(n.NetworkID));
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(resp.status, 200);
  std::size_t cells = 0, rows = 0;
  // The search starts at the matrix, so cells of tables further up the page are not counted. The
  // loop condition moves to the next match and the increment steps past it; without that step the
  // same cell would be found for ever. If the matrix is missing, the count stays 0.
  for (std::size_t at = resp.body.find("class=\"link-matrix\"");
       (at = resp.body.find("<td class=\"", at)) != std::string::npos; ++at)
    ++cells;
  // This text stands in the title of a row's head, once for each node that reported, so counting
  // it counts the rows.
  for (std::size_t at = 0; (at = resp.body.find(", reported ", at)) != std::string::npos; ++at)
    ++rows;
  // The cells on the diagonal carry a class as well and are included: 254 times 254 is 64516.
  EXPECT_EQ(cells, 254u * 254u);
  EXPECT_EQ(rows, 254u);
  RecordProperty("page_bytes", std::to_string(resp.body.size()));
  RecordProperty(
      "render_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

TEST_F(Admin, PeerCreateScansAndValidatesItsFields) {
  const db::Network n = network("lab", {10, 51, 50, 0});
  const std::string target = "/admin/peer/create/?NetworkID=" + id(n.NetworkID);
  struct row {
    std::string name;
    hubtest::Fields fields;
    std::string error;  // prefix of the 500 body; empty: stored
    // The port expected in the database, looked at for accepted rows alone; refused rows put 0
    // here as a filler.
    std::uint16_t port;
  };
  // Builds the form's fields in a fixed order. The port has two special values: the empty string
  // leaves the field out, and "-" sends the field with an empty value.
  auto form = [&](std::string ip, std::string name, std::string pub, std::string port) {
    hubtest::Fields f = {{"NetworkID", id(n.NetworkID)},
                         {"IP", std::move(ip)},
                         {"Name", std::move(name)},
                         {"PublicIP", std::move(pub)}};
    if (!port.empty()) f.emplace_back("Port", port == "-" ? "" : port);
    return f;
  };
  // The order of the rows matters. The refused ones reuse address 1 and name a, which the "port 0"
  // row can take only if none of them was stored. The last row meets address 2 from the row before
  // it; its name c is new, so the address is what collides. Port 0 is accepted and stored as 456.
  // 65536 is one more than 16 bits hold. Address 0 fits a byte and is refused by validation,
  // whereas 256 fails while it is scanned.
  const row rows[] = {
      {"empty port", form("1", "a", "", "-"), "Error in field Port", 0},
      {"no port", form("1", "a", "", ""), "Error in field Port", 0},
      {"port too big", form("1", "a", "", "65536"), "Error in field Port", 0},
      {"address byte 0", form("0", "a", "", "456"), "invalid IP\n", 0},
      {"address byte 256", form("256", "a", "", "456"), "Error in field IP", 0},
      {"bad public IP", form("1", "a", "1.2.3", "456"), "invalid IP address", 0},
      {"bad name", form("1", "A B", "", "456"), "invalid peer name\n", 0},
      {"name not UTF-8", form("1", "\xff\xfe", "", "456"), "invalid peer name\n", 0},
      {"no such network",
       {{"NetworkID", "999"}, {"IP", "1"}, {"Name", "a"}, {"PublicIP", ""}, {"Port", "456"}},
       "sql: no rows in result set\n",
       0},
      {"port 0", form("1", "a", "", "0"), "", 456},
      {"public IPv6", form("2", "b", " 2001:db8::1 ", "5000"), "", 5000},
      {"same byte again", form("2", "c", "", "456"), "UNIQUE", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The target names the real network in its query in every row. The "no such network" row still
    // fails with 999 from its body, so the submitted field wins over the query.
    webtest::Response resp = b.Post(target, r.fields);
    if (!r.error.empty()) {
      EXPECT_EQ(resp.status, 500);
      EXPECT_THAT(resp.body, HasSubstr(r.error));
      continue;
    }
    ASSERT_EQ(resp.status, 303) << resp.body;
    // Index 1 is the IP field, by the order in which the form lambda lists the fields. Reordering
    // them there breaks this line.
    const std::string ip = r.fields[1].second;
    EXPECT_EQ(resp.Header("Location"),
              "/admin/peer/view/?NetworkID=" + id(n.NetworkID) + "&PeerIP=" + ip);
    auto p = hub.API().Peer_Get(n.NetworkID, static_cast<std::uint8_t>(std::stoi(ip)));
    ASSERT_OK(p);
    EXPECT_EQ(p->Port, r.port);
    // A new peer starts without the relay flag, with a 32-character API key of its own and without
    // a public key, which arrives when its node registers.
    EXPECT_FALSE(p->Relay);
    EXPECT_EQ(p->APIKey.size(), 32u);
    EXPECT_TRUE(p->PubKey.empty());
  }
  auto peers = hub.API().Peer_List(n.NetworkID);
  EXPECT_EQ(peers->size(), 2u);
  // Counts the whole table, so a row stored by mistake under another network id would show up here
  // too.
  EXPECT_EQ(hub.Count("peers"), 2);
  // The hub keeps serving after the refusals.
  EXPECT_EQ(b.Get("/admin/network/list/").status, 200);
}

// One table for the forms of networks, peers and the password. For each row, the stored data
// before and after the submit must be equal.
TEST_F(Admin, EveryFormRefusesBadFieldsAndStoresNothing) {
  const db::Network n = network("lab", {10, 51, 50, 0});
  // A second network without peers, used to ask for peer 4 under the wrong network id.
  const db::Network bare = network("bare", {10, 52, 0, 0});
  peer(n, 4, "gw");
  const std::string net = id(n.NetworkID);
  const std::string peerQ = "?NetworkID=" + net + "&PeerIP=4";
  const std::string long1k(1000, 'a');
  // The bytes ff and fe do not occur in UTF-8, and c0 af is an overlong encoding, so no part of
  // this string is valid text.
  const std::string notUTF8 = "\xff\xfe\xc0\xaf";
  struct row {
    std::string name;
    std::string target;
    hubtest::Fields fields;
    std::string body;  // prefix of the answer's body; the status is 500 unless it says 400
    int status = 500;
  };
  // Several rows sit on a limit. The network id of twenty nines is beyond the 64-bit range, whose
  // largest signed value has 19 digits. The password row doubles the bad string to 8 bytes so that
  // it passes the length check, and the wrong current password is then what answers. With no
  // password fields at all, the length check answers first.
  const row rows[] = {
      // network create: Name and Network
      {"create: no fields", "/admin/network/create/", {}, "invalid network name\n"},
      {"create: no name",
       "/admin/network/create/",
       {{"Network", "10.1.1.0"}},
       "invalid network name\n"},
      {"create: empty name",
       "/admin/network/create/",
       {{"Name", ""}, {"Network", "10.1.1.0"}},
       "invalid network name\n"},
      {"create: name too long",
       "/admin/network/create/",
       {{"Name", long1k}, {"Network", "10.1.1.0"}},
       "invalid network name\n"},
      {"create: name not UTF-8",
       "/admin/network/create/",
       {{"Name", notUTF8}, {"Network", "10.1.1.0"}},
       "invalid network name\n"},
      {"create: no network", "/admin/network/create/", {{"Name", "x"}}, "invalid IP\n"},
      {"create: network not an address",
       "/admin/network/create/",
       {{"Name", "x"}, {"Network", "ten"}},
       "invalid IP address \"ten\"\n"},
      {"create: network too long",
       "/admin/network/create/",
       {{"Name", "x"}, {"Network", long1k}},
       "invalid IP address \""},
      {"create: network not UTF-8",
       "/admin/network/create/",
       {{"Name", "x"}, {"Network", notUTF8}},
       "invalid IP address \""},
      {"create: IPv6 network",
       "/admin/network/create/",
       {{"Name", "x"}, {"Network", "fd00::"}},
       "invalid IP\n"},
      // network delete: NetworkID
      {"delete: no id", "/admin/network/delete/", {}, "Error in field NetworkID"},
      {"delete: empty id", "/admin/network/delete/?NetworkID=", {}, "Error in field NetworkID"},
      {"delete: id not a number",
       "/admin/network/delete/?NetworkID=x",
       {},
       "Error in field NetworkID"},
      {"delete: id out of range",
       "/admin/network/delete/?NetworkID=99999999999999999999",
       {},
       "Error in field NetworkID"},
      {"delete: no such network",
       "/admin/network/delete/?NetworkID=999",
       {},
       "sql: no rows in result set\n"},
      {"delete: network with peers",
       "/admin/network/delete/?NetworkID=" + net,
       {},
       "network still has peers\n"},
      // peer create: the fields beyond those of PeerCreateScansAndValidatesItsFields
      {"peer create: no fields", "/admin/peer/create/", {}, "Error in field NetworkID"},
      {"peer create: IP not a number",
       "/admin/peer/create/",
       {{"NetworkID", net}, {"IP", "one"}, {"Name", "a"}, {"Port", "1"}},
       "Error in field IP"},
      {"peer create: negative port",
       "/admin/peer/create/",
       {{"NetworkID", net}, {"IP", "5"}, {"Name", "a"}, {"Port", "-1"}},
       "Error in field Port"},
      {"peer create: name taken",
       "/admin/peer/create/",
       {{"NetworkID", net}, {"IP", "5"}, {"Name", "gw"}, {"Port", "1"}},
       "UNIQUE"},
      {"peer create: public IP not UTF-8",
       "/admin/peer/create/",
       {{"NetworkID", net}, {"IP", "5"}, {"Name", "a"}, {"PublicIP", notUTF8}, {"Port", "1"}},
       "invalid IP address \""},
      // peer edit: Name, PublicIP, Port of peer 4
      {"edit: no fields", "/admin/peer/edit/" + peerQ, {}, "Error in field Port"},
      {"edit: name not UTF-8",
       "/admin/peer/edit/" + peerQ,
       {{"Name", notUTF8}, {"Port", "1"}},
       "invalid peer name\n"},
      {"edit: port not a number",
       "/admin/peer/edit/" + peerQ,
       {{"Name", "gw"}, {"Port", "http"}},
       "Error in field Port"},
      {"edit: port too long",
       "/admin/peer/edit/" + peerQ,
       {{"Name", "gw"}, {"Port", std::string(100, '1')}},
       "Error in field Port"},
      {"edit: public IP too long",
       "/admin/peer/edit/" + peerQ,
       {{"Name", "gw"}, {"PublicIP", long1k}, {"Port", "1"}},
       "invalid IP address \""},
      {"edit: no such peer",
       "/admin/peer/edit/?NetworkID=" + net + "&PeerIP=9",
       {{"Name", "gw"}, {"Port", "1"}},
       "sql: no rows in result set\n"},
      {"edit: peer of another network",
       "/admin/peer/edit/?NetworkID=" + id(bare.NetworkID) + "&PeerIP=4",
       {{"Name", "gw"}, {"Port", "1"}},
       "sql: no rows in result set\n"},
      // peer delete: NetworkID and PeerIP
      {"peer delete: no address",
       "/admin/peer/delete/?NetworkID=" + net,
       {},
       "Error in field PeerIP"},
      {"peer delete: negative address",
       "/admin/peer/delete/?NetworkID=" + net + "&PeerIP=-1",
       {},
       "Error in field PeerIP"},
      {"peer delete: no network", "/admin/peer/delete/?PeerIP=4", {}, "Error in field NetworkID"},
      // password: CurrentPassword, NewPassword, NewPassword2
      {"password: no fields", "/admin/password/edit/", {}, "password is too short\n"},
      {"password: new not UTF-8 and current wrong",
       "/admin/password/edit/",
       {{"CurrentPassword", "x"},
        {"NewPassword", notUTF8 + notUTF8},
        {"NewPassword2", notUTF8 + notUTF8}},
       "not authorized\n"},
      // bodies that do not decode, with the right token
      {"undecodable body", "/admin/network/create/", {{"Name", "%zz"}}, "malformed form body", 400},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Taken inside the loop, so that a change is pinned to the row that made it.
    const std::string before = hub.Stored();
    webtest::Response resp;
    // This body is written by hand so that the broken escape %zz reaches the hub as it is. The
    // right token goes with it; otherwise the 400 could come from the token check and not from the
    // decoding.
    if (r.name == "undecodable body") {
      resp = b.Do("POST", r.target, {{"Content-Type", "application/x-www-form-urlencoded"}},
                  "CSRF=" + b.CSRF() + "&Name=%zz");
    } else {
      resp = b.Post(r.target, r.fields);
    }
    EXPECT_EQ(resp.status, r.status) << resp.body;
    EXPECT_THAT(resp.body, testing::StartsWith(r.body));
    EXPECT_EQ(hub.Stored(), before);
    // The hub goes on serving, and the browser stays signed in.
    EXPECT_EQ(b.Get("/admin/network/list/").status, 200);
  }
}

TEST_F(Admin, PeerEditWithoutTheCheckboxClearsRelayAndKeepsTheKeys) {
  const db::Network n = network("lab", {10, 51, 50, 0});
  // Built here and not by the helper, because the peer has to start out with the relay flag set.
  db::Peer p{.NetworkID = n.NetworkID, .PeerIP = 4, .Name = "gw", .Port = 456, .Relay = true};
  ASSERT_OK(hub.API().Peer_CreateNew(p));
  // The two keys are filled with different bytes, so an edit that swapped them would be noticed as
  // well as one that lost them.
  ASSERT_OK(hub.API().Peer_Init(
      p, {m::Bytes(std::vector<std::uint8_t>(32, 1)), m::Bytes(std::vector<std::uint8_t>(32, 2))}));
  const std::string target = "/admin/peer/edit/?NetworkID=" + id(n.NetworkID) + "&PeerIP=4";

  webtest::Response resp =
      b.Post(target, {{"Name", "gw2"}, {"PublicIP", "192.0.2.7"}, {"Port", "5000"}});  // no Relay
  ASSERT_EQ(resp.status, 303) << resp.body;
  EXPECT_EQ(resp.Header("Location"),
            "/admin/peer/view/?NetworkID=" + id(n.NetworkID) + "&PeerIP=4");
  auto after = hub.API().Peer_Get(n.NetworkID, 4);
  ASSERT_OK(after);
  EXPECT_EQ(after->Name, "gw2");
  EXPECT_EQ(after->PublicIP, (std::vector<std::uint8_t>{192, 0, 2, 7}));
  EXPECT_EQ(after->Port, 5000);
  EXPECT_FALSE(after->Relay);
  // An edit has to raise the row's version, while the API key and both public keys stay as they
  // were.
  EXPECT_GT(after->Version, p.Version);
  EXPECT_EQ(after->APIKey, p.APIKey);
  EXPECT_EQ(after->PubKey, p.PubKey);
  EXPECT_EQ(after->PubSignKey, p.PubSignKey);

  // Ticking it again sets it; an empty public address clears the address.
  resp = b.Post(target, {{"Name", "gw2"}, {"PublicIP", ""}, {"Port", "5000"}, {"Relay", ""}});
  ASSERT_EQ(resp.status, 303) << resp.body;
  after = hub.API().Peer_Get(n.NetworkID, 4);
  // The field was sent with an empty value, so its mere presence turns the flag on and its absence
  // turns it off.
  EXPECT_TRUE(after->Relay);
  EXPECT_TRUE(after->PublicIP.empty());

  // A form without its port fails and stores nothing.
  resp = b.Post(target, {{"Name", "gw3"}});
  EXPECT_EQ(resp.status, 500);
  EXPECT_THAT(resp.body, testing::StartsWith("Error in field Port"));
  EXPECT_EQ(hub.API().Peer_Get(n.NetworkID, 4)->Name, "gw2");
}

TEST_F(Admin, PeerDeleteGoesBackToTheNetwork) {
  const db::Network n = network("lab", {10, 51, 50, 0});
  peer(n, 4, "gw");
  const std::string q = "?NetworkID=" + id(n.NetworkID) + "&PeerIP=4";
  // The ids come from the query here, with no form fields besides the token.
  webtest::Response resp = b.Post("/admin/peer/delete/" + q, {});
  ASSERT_EQ(resp.status, 303) << resp.body;
  EXPECT_EQ(resp.Header("Location"), "/admin/network/view/?NetworkID=" + id(n.NetworkID));
  EXPECT_THAT(hub.API().Peer_Get(n.NetworkID, 4), testing::Not(basetest::IsOk()));
  // Deleting the same peer a second time reports the missing row and does not redirect as if it
  // had worked.
  resp = b.Post("/admin/peer/delete/" + q, {});
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.body, "sql: no rows in result set\n");
}

TEST_F(Admin, PasswordChangeChecksInOrder) {
  const std::string current = hub.Password();
  struct row {
    std::string name, current, next, repeated;
    std::string error;  // empty: changed
  };
  // The first two rows are wrong in two ways at once, so the error that answers shows the order:
  // the length first, then whether the two entries match, then the current password. Seven
  // characters are too short and eight are enough; 73 is one byte over the upper limit. The
  // accepted row must stay last, as the rows before it need the original password in place.
  const row rows[] = {
      {"short, wrong current", "wrong", "1234567", "1234567", "password is too short\n"},
      {"mismatch, wrong current", "wrong", "12345678", "12345679", "passwords don't match\n"},
      {"wrong current", "wrong", "12345678", "12345678", "not authorized\n"},
      {"too long", current, std::string(73, 'a'), std::string(73, 'a'),
       "password longer than 72 bytes\n"},
      {"eight bytes", current, "12345678", "12345678", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    webtest::Response resp = b.Post(
        "/admin/password/edit/",
        {{"CurrentPassword", r.current}, {"NewPassword", r.next}, {"NewPassword2", r.repeated}});
    if (!r.error.empty()) {
      EXPECT_EQ(resp.status, 500);
      EXPECT_EQ(resp.body, r.error);
      // After each refusal the stored password must still be the original one.
      EXPECT_OK(api::CheckPassword(hub.API().Config_Get().Password, current));
      continue;
    }
    EXPECT_EQ(resp.status, 303) << resp.body;
    EXPECT_EQ(resp.Header("Location"), "/admin/network/list/");
  }
  // The session stays signed in; a new browser signs in with the new password only.
  EXPECT_EQ(b.Get("/").Header("Location"), "/admin/network/list/");
  // A new browser has no signed-in session, so it has to go through the form with one password and
  // then the other.
  Browser other(hub);
  EXPECT_EQ(other.Post("/sign-in/", {{"Password", current}}).status, 500);
  EXPECT_EQ(other.Post("/sign-in/", {{"Password", "12345678"}}).status, 303);
}

TEST_F(Admin, PasswordChangeWithoutSettingsRowAnswersTheError) {
  // Removes the settings but not the sessions, so the browser is still signed in when it submits
  // the form.
  hub.Exec("DELETE FROM config");
  webtest::Response resp = b.Post("/admin/password/edit/", {{"CurrentPassword", hub.Password()},
                                                            {"NewPassword", "12345678"},
                                                            {"NewPassword2", "12345678"}});
  EXPECT_EQ(resp.status, 500);
  EXPECT_NE(resp.body, "Internal error\n");  // the failure's own text
  // More than one byte, so the answer is not just an empty message and its newline.
  EXPECT_GT(resp.body.size(), 1u);
  // Nothing was written, and the hub keeps serving.
  EXPECT_EQ(hub.Count("config"), 0);
  EXPECT_EQ(b.Get("/admin/network/list/").status, 200);
}

}  // namespace
}  // namespace hub

namespace hub {
namespace {

// Makes a key pair that is easy to recognise: 32 bytes of fill and 32 of the number after it. The
// tests pass odd fills, such as 1, 3 and 7, so two sets do not share a key: fill 1 gives bytes 1
// and 2, fill 3 gives 3 and 4.
m::PeerInitArgs nodeKeys(std::uint8_t fill) {
  return m::PeerInitArgs{.EncPubKey = m::Bytes(std::vector<std::uint8_t>(32, fill)),
                         .PubSignKey = m::Bytes(std::vector<std::uint8_t>(32, fill + 1))};
}

// rowOf returns the table row of the page that holds text, or the empty text.
std::string rowOf(const std::string& page, std::string_view text) {
  // Looks at rows opened by a plain tag without attributes, and takes the first one that contains
  // the text.
  for (std::size_t at = page.find("<tr>"); at != std::string::npos;
       at = page.find("<tr>", at + 1)) {
    // The cut ends before the closing tag. If that tag were missing, the length would run past the
    // end and substr would stop at the end of the page.
    const std::string row = page.substr(at, page.find("</tr>", at) - at);
    if (row.find(text) != std::string::npos) return row;
  }
  // With no matching row, the callers' checks for a substring fail on the empty text, so a lost
  // row cannot pass unnoticed.
  return {};
}

// A signed-in browser on a hub whose clock the test moves, and nodes that call it from
// loopback addresses of their own.
class NodePages : public testing::Test {
 protected:
  // The network is stored first because the peers take their NetworkID from it. The loop goes over
  // pointers so that the members themselves are updated; the tests later send requests with their
  // API keys.
  NodePages() {
    b.SignIn();
    EXPECT_OK(hub.API().Network_Create(n));
    for (db::Peer* p : {&gw, &db1, &web}) {
      p->NetworkID = n.NetworkID;
      EXPECT_OK(hub.API().Peer_CreateNew(*p));
    }
  }

  // node sends one request with p's API key from the loopback address from.
  webtest::Response node(const db::Peer& p, std::string_view from, std::string_view method,
                         std::string_view target, std::string_view body = {},
                         std::string_view agent = "zarn/0.1.0") {
    // Every call opens a connection of its own from the given loopback address, which is how one
    // test can play several hosts.
    auto c = hub.Connect(from);
    hubtest::Fields headers{{"Authorization", hubtest::BasicAuth("", p.APIKey)}};
    // An empty agent leaves the header out altogether.
    if (!agent.empty()) headers.emplace_back("User-Agent", agent);
    auto resp = c->Do(method, target, headers, body);
    EXPECT_OK(resp);
    // A failed exchange has been reported by the line above; the empty response spares the caller
    // from reading a value that is not there.
    return resp.ok() ? *resp : webtest::Response{};
  }
  std::string q(const db::Peer& p) const {
    return "?NetworkID=" + std::to_string(n.NetworkID) + "&PeerIP=" + std::to_string(p.PeerIP);
  }
  // Reads the peer back from the database, to compare it with the fixture's copy from before a
  // request.
  db::Peer stored(const db::Peer& p) {
    auto row = hub.API().Peer_Get(p.NetworkID, p.PeerIP);
    EXPECT_OK(row);
    return row.ok() ? *row : db::Peer{};
  }
  static std::string initBody(std::uint8_t fill) { return m::EncodeJSON(nodeKeys(fill)) + "\n"; }

  // Declared before the hub, which is constructed with it and must not outlive it. Setting it
  // moves the hub's time without any waiting.
  lib::FakeClock clock{1'800'000'000};  // 2027-01-15 08:00:00 UTC
  hubtest::Server hub{false, clock};
  Browser b{hub};
  db::Network n{.Name = "lab", .Network = {10, 51, 50, 0}};
  db::Peer gw{.PeerIP = 3, .Name = "gw", .Port = 456};
  db::Peer db1{.PeerIP = 4, .Name = "db1", .Port = 456};
  db::Peer web{.PeerIP = 5, .Name = "web", .Port = 456};
};

TEST_F(NodePages, NetworkPageShowsEachPeersNode) {
  // gw's node registers and polls; web has keys from a node the hub has not seen since it
  // started keeping records; db1 never registered.
  ASSERT_EQ(node(gw, "127.0.0.2", "POST", "/peer/init/", initBody(1)).status, 200);
  ASSERT_EQ(node(gw, "127.0.0.2", "GET", "/peer/fetch-state/").status, 200);
  // Goes through the API and not through a request, so web has keys while the hub has no contact
  // with its node on record.
  ASSERT_OK(hub.API().Peer_Init(web, nodeKeys(5)));
  const std::string view = "/admin/network/view/?NetworkID=" + std::to_string(n.NetworkID);

  struct row {
    std::int64_t after;  // seconds since the poll
    std::string gw;      // what gw's row shows, in order
  };
  // The rows close in on the limit of being online: a node last heard 128 seconds ago still
  // counts, and one second later it does not. The ages are rounded down to their unit: 119 stays
  // in seconds, 128 becomes 2 minutes, and 3 times 86400 seconds becomes 3 days.
  const row rows[] = {
      {0, "presence-online\">online</td>|<td>0 s ago</td>|<td>127.0.0.2</td>|<td>0.1.0</td>"},
      {119, "presence-online\">online</td>|<td>119 s ago</td>"},
      {128, "presence-online\">online</td>|<td>2 min ago</td>"},
      {129, "presence-offline\">offline</td>|<td>2 min ago</td>|<td>127.0.0.2</td>"},
      {3 * 86400, "presence-offline\">offline</td>|<td>3 d ago</td>"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.after);
    // Each row sets an absolute time counted from the poll, so the rows do not add up. The
    // browser's own page views do not refresh the node's last contact.
    clock.SetUnixSeconds(1'800'000'000 + r.after);
    webtest::Response resp = b.Get(view);
    ASSERT_EQ(resp.status, 200) << resp.body;
    const std::string gwRow = rowOf(resp.body, ">gw<");
    std::size_t at = 0;
    // Splits the expected text at the bars. For the last part the bar is taken as the end of the
    // string, which puts from one past the size and ends the loop.
    for (std::size_t from = 0; from <= r.gw.size();) {
      const std::size_t bar = std::min(r.gw.find('|', from), r.gw.size());
      const std::string part = r.gw.substr(from, bar - from);
      const std::size_t found = gwRow.find(part, at);
      EXPECT_NE(found, std::string::npos) << part << " in " << gwRow;
      // Goes on behind the part just found, so the parts have to appear in the row in the order
      // given.
      if (found != std::string::npos) at = found + part.size();
      from = bar + 1;
    }
    EXPECT_THAT(rowOf(resp.body, ">db1<"),
                HasSubstr("presence-never\">never registered</td>\n          <td>never</td>"));
    // Keys without a recorded contact show as offline and never seen, which differs from a peer
    // that never registered.
    EXPECT_THAT(rowOf(resp.body, ">web<"),
                HasSubstr("presence-offline\">offline</td>\n          <td>never</td>"));
  }
}

// Three moments are kept apart: registration at 0 seconds, a poll at 30 and the page view at 100.
// The page must then say 100 seconds for the registration and 70 for the last contact.
TEST_F(NodePages, PeerPageShowsTheNodeAndItsLastRegistration) {
  ASSERT_EQ(node(gw, "127.0.0.2", "POST", "/peer/init/", initBody(1)).status, 200);
  clock.SetUnixSeconds(1'800'000'030);
  // The agent carries extra text with markup after the version; the page is expected to show 0.1.0
  // alone.
  ASSERT_EQ(node(gw, "127.0.0.2", "GET", "/peer/fetch-state/", {}, "zarn/0.1.0 <b>").status, 200);
  clock.SetUnixSeconds(1'800'000'100);
  webtest::Response resp = b.Get("/admin/peer/view/" + q(gw));
  ASSERT_EQ(resp.status, 200) << resp.body;
  for (const std::string& text : {
           std::string("<td>Status</td><td class=\"presence-online\">online</td>"),
           std::string("<td>Last seen</td><td>70 s ago</td>"),
           std::string("<td>Seen from</td><td>127.0.0.2</td>"),
           std::string("<td>Version</td><td>0.1.0</td>"),
           std::string("<td>Poll held</td><td>no</td>"),
           std::string("<td>Keys</td><td>registered</td>"),
           std::string("<td>Last registration</td><td>2027-01-15 08:00:00 UTC (100 s ago) from "
                       "127.0.0.2</td>"),
       }) {
    EXPECT_THAT(resp.body, HasSubstr(text));
  }
  EXPECT_THAT(resp.body, Not(HasSubstr("Warning")));

  // A poll held open keeps the node online however long ago it began.
  hub.App().presence.HoldStarted(peerKey{n.NetworkID, gw.PeerIP});
  // Now 970 seconds after the last poll, far beyond the limit, so the open hold is the one thing
  // that keeps the node online.
  clock.SetUnixSeconds(1'800'001'000);
  resp = b.Get("/admin/peer/view/" + q(gw));
  EXPECT_THAT(resp.body, HasSubstr("<td>Status</td><td class=\"presence-online\">online</td>"));
  EXPECT_THAT(resp.body, HasSubstr("<td>Poll held</td><td>yes</td>"));
  // Ending the hold does not count as a new contact: at the same clock time the node falls back to
  // offline.
  hub.App().presence.HoldEnded(peerKey{n.NetworkID, gw.PeerIP});
  resp = b.Get("/admin/peer/view/" + q(gw));
  EXPECT_THAT(resp.body, HasSubstr("<td>Status</td><td class=\"presence-offline\">offline</td>"));

  resp = b.Get("/admin/peer/view/" + q(db1));
  EXPECT_THAT(resp.body, HasSubstr("<td>Status</td><td class=\"presence-never\">never "
                                   "registered</td>"));
  EXPECT_THAT(resp.body, HasSubstr("<td>Last registration</td><td>none recorded</td>"));
}

// Reset registration and New API key: a confirmation page first; the POST needs the session's
// token; a refused POST changes nothing.
TEST_F(NodePages, PeerActionsConfirmFirstAndNeedTheToken) {
  // Registers the peer first, so that a reset carried out by mistake would change the stored data
  // and be caught.
  ASSERT_OK(hub.API().Peer_Init(gw, nodeKeys(1)));
  struct row {
    std::string path;
    std::string heading;
  };
  const row rows[] = {
      {"/admin/peer/reset-registration/", "<h3>Reset registration of gw</h3>"},
      {"/admin/peer/new-api-key/", "<h3>New API key for gw</h3>"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_THAT(b.Get("/admin/peer/view/" + q(gw)).body,
                HasSubstr("<a href=\"" + r.path + q(gw) + "\">"));
    const std::string before = hub.Stored();
    webtest::Response confirm = b.Get(r.path + q(gw));
    ASSERT_EQ(confirm.status, 200) << confirm.body;
    EXPECT_THAT(confirm.body, HasSubstr(r.heading));
    EXPECT_THAT(confirm.body, HasSubstr("<form method=\"post\">"));
    EXPECT_THAT(confirm.body,
                HasSubstr("<input type=\"hidden\" name=\"CSRF\" value=\"" + b.CSRF() + "\">"));
    EXPECT_EQ(hub.Stored(), before);  // showing the form does nothing

    // The last argument keeps the browser from adding its token. The first attempt therefore sends
    // none and the second sends a made-up one; both must be refused alike.
    webtest::Response refused = b.Post(r.path + q(gw), {}, false);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "CSRF mismatch\n");
    refused = b.Post(r.path + q(gw), {{"CSRF", std::string(32, 'x')}}, false);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(hub.Stored(), before);

    // With the right token but an address that has no peer, the action gets as far as the lookup
    // and fails there.
    webtest::Response missing =
        b.Post(r.path + "?NetworkID=" + std::to_string(n.NetworkID) + "&PeerIP=9", {});
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(missing.body, "sql: no rows in result set\n");
    EXPECT_EQ(hub.Stored(), before);
  }
}

TEST_F(NodePages, ResetRegistrationLetsTheNodeRegisterAgain) {
  ASSERT_EQ(node(gw, "127.0.0.2", "POST", "/peer/init/", initBody(1)).status, 200);
  // db1's node sees gw in its state (the state cache holds it now).
  ASSERT_OK(hub.API().Peer_Init(db1, nodeKeys(3)));
  // Asks for the network state as db1's node and looks up entry 3, which is gw's address byte. A
  // null entry means that gw is not part of the state.
  auto gwInState = [&] {
    webtest::Response resp = node(db1, "127.0.0.3", "GET", "/peer/fetch-state/");
    auto state = m::DecodeNetworkState(resp.body);
    EXPECT_OK(state);
    return state.ok() && state->Peers[3] != nullptr;
  };
  // This first fetch matters for the later one: if the reset left an old cached state in use, gw
  // would still be seen afterwards.
  ASSERT_TRUE(gwInState());

  webtest::Response resp = b.Post("/admin/peer/reset-registration/" + q(gw), {});
  ASSERT_EQ(resp.status, 303) << resp.body;
  EXPECT_EQ(resp.Header("Location"), "/admin/peer/view/" + q(gw));
  EXPECT_TRUE(hub.log.Contains("Registration of peer gw (3) of network lab reset"));
  const db::Peer reset = stored(gw);
  EXPECT_TRUE(reset.PubKey.empty());
  EXPECT_TRUE(reset.PubSignKey.empty());
  // The API key survives the reset, which is what lets the same node register again without being
  // set up anew.
  EXPECT_EQ(reset.APIKey, gw.APIKey);
  EXPECT_FALSE(gwInState());
  EXPECT_THAT(b.Get("/admin/peer/view/" + q(gw)).body,
              HasSubstr("<td>Keys</td><td>not registered</td>"));

  // The node still holds a working key and registers afresh; no other node was online from
  // another address, so this is no key reuse.
  ASSERT_EQ(node(gw, "127.0.0.9", "POST", "/peer/init/", initBody(7)).status, 200);
  EXPECT_TRUE(gwInState());
  // The new keys are stored, so the reset leaves nothing behind that would block a different pair.
  EXPECT_EQ(stored(gw).PubKey, std::vector<std::uint8_t>(32, 7));
  EXPECT_FALSE(hub.log.Contains("Warning"));
}

TEST_F(NodePages, NewAPIKeyRefusesTheOldKeyAtOnce) {
  ASSERT_EQ(node(gw, "127.0.0.2", "POST", "/peer/init/", initBody(1)).status, 200);
  ASSERT_EQ(node(gw, "127.0.0.2", "GET", "/peer/fetch-state/").status, 200);
  // Read after the registration, so it holds both the key about to be replaced and the public key
  // that has to stay.
  const db::Peer old = stored(gw);

  webtest::Response resp = b.Post("/admin/peer/new-api-key/" + q(gw), {});
  ASSERT_EQ(resp.status, 303) << resp.body;
  EXPECT_EQ(resp.Header("Location"), "/admin/peer/view/" + q(gw));
  const db::Peer fresh = stored(gw);
  EXPECT_NE(fresh.APIKey, old.APIKey);
  EXPECT_EQ(fresh.APIKey.size(), 32u);
  EXPECT_EQ(fresh.PubKey, old.PubKey);  // the registration stays

  // The page shows the new key, as it shows a new peer's.
  webtest::Response page = b.Get("/admin/peer/view/" + q(gw));
  EXPECT_THAT(page.body, HasSubstr("<pre><code>" + fresh.APIKey + "</code></pre>"));
  EXPECT_THAT(page.body, Not(HasSubstr(old.APIKey)));

  for (const char* target : {"/peer/fetch-state/", "/peer/init/"}) {
    SCOPED_TRACE(target);
    // The character at index 6 is the first one after "/peer/": f for fetch-state, which is a GET,
    // and i for init, which is a POST.
    webtest::Response refused =
        node(old, "127.0.0.2", target[6] == 'f' ? "GET" : "POST", target, initBody(9));
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, "Not authorized\n");
  }
  // The refused registration carried keys filled with 9; none of that may have reached the row.
  EXPECT_EQ(stored(gw).PubKey, old.PubKey);
  EXPECT_EQ(node(fresh, "127.0.0.2", "GET", "/peer/fetch-state/").status, 200);
}

// Two hosts that start with one API key: the second registration is logged as a warning and
// shown on the peer's page with its time and both addresses.
TEST_F(NodePages, RegistrationBesideAnOnlineNodeIsLoggedAndShown) {
  ASSERT_EQ(node(gw, "127.0.0.2", "POST", "/peer/init/", initBody(1)).status, 200);
  ASSERT_EQ(node(gw, "127.0.0.2", "GET", "/peer/fetch-state/").status, 200);
  clock.SetUnixSeconds(1'800'000'010);
  // The same node starting again from its address with its keys is no reuse; nor is the node
  // moved to another address with the keys it has.
  ASSERT_EQ(node(gw, "127.0.0.2", "POST", "/peer/init/", initBody(1)).status, 200);
  ASSERT_EQ(node(gw, "127.0.0.4", "POST", "/peer/init/", initBody(1)).status, 200);
  ASSERT_EQ(node(gw, "127.0.0.2", "GET", "/peer/fetch-state/").status, 200);
  EXPECT_FALSE(hub.log.Contains("Warning"));

  clock.SetUnixSeconds(1'800'000'020);
  // Both conditions now hold: the keys are new, and the node was heard from another address 10
  // seconds ago.
  ASSERT_EQ(node(gw, "127.0.0.3", "POST", "/peer/init/", initBody(7)).status, 200);
  const std::string line =
      "Warning: peer gw (3) of network lab registered new keys from 127.0.0.3 while its node was "
      "online from 127.0.0.2: another host may be using its API key";
  EXPECT_TRUE(hub.log.Contains(line)) << testing::PrintToString(hub.log.Lines());
  EXPECT_EQ(stored(gw).PubKey, std::vector<std::uint8_t>(32, 7));  // the keys are replaced

  clock.SetUnixSeconds(1'800'000'080);
  webtest::Response page = b.Get("/admin/peer/view/" + q(gw));
  EXPECT_THAT(page.body,
              HasSubstr("Warning: at 2027-01-15 08:00:20 UTC (60 s ago) a node registered new "
                        "keys for this peer from 127.0.0.3 while its node was online from "
                        "127.0.0.2."));

  // Once the first node has been silent for more than two poll periods, a new registration
  // is no warning; the page keeps the latest one.
  clock.SetUnixSeconds(1'800'000'300);
  // Keys and address both differ from the last registration again, but that was 280 seconds ago,
  // so the earlier node no longer counts as online.
  ASSERT_EQ(node(gw, "127.0.0.2", "POST", "/peer/init/", initBody(1)).status, 200);
  int warnings = 0;
  // Each matching line adds one, as true converts to 1; the total must still be the single warning
  // from before.
  for (const std::string& l : hub.log.Lines()) warnings += l.starts_with("Warning: ");
  EXPECT_EQ(warnings, 1);
  EXPECT_THAT(b.Get("/admin/peer/view/" + q(gw)).body, HasSubstr("2027-01-15 08:00:20 UTC"));
}

// Every authenticated node request is recorded in memory, none written to the database, and
// a refused one not at all; deleting the peer drops its record.
TEST_F(NodePages, NodeRequestsAreRecordedInMemoryOnly) {
  // The same peer with a wrong key, so nothing but the authentication can make its request fail.
  db::Peer stranger = gw;
  stranger.APIKey = "not a key";
  EXPECT_EQ(node(stranger, "127.0.0.2", "GET", "/peer/fetch-state/").status, 401);
  EXPECT_EQ(hub.App().presence.Size(), 0u);
  // Repeated polls update one record: after twenty of them and one request from db1 the size is 2,
  // not 21.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(node(gw, "127.0.0.2", "GET", "/peer/fetch-state/").status, 200);
  }
  EXPECT_EQ(node(db1, "127.0.0.3", "POST", "/peer/init/", "not JSON").status, 500);
  EXPECT_EQ(hub.App().presence.Size(), 2u);  // a failed request was still the node's
  EXPECT_EQ(hub.Count("presence"), 0);

  // Saving is a separate step, and it writes one row for each of the two peers on record.
  hub.App().SavePresence();
  EXPECT_EQ(hub.Count("presence"), 2);
  ASSERT_EQ(b.Post("/admin/peer/delete/" + q(gw), {}).status, 303);
  // The deletion has to reach both places. A row left in the table would otherwise come back when
  // the records are loaded at the next start.
  EXPECT_FALSE(hub.App().presence.Get(peerKey{n.NetworkID, gw.PeerIP}).has_value());
  EXPECT_EQ(hub.Count("presence"), 1);
}

// What the hub knew of the nodes survives a restart: the App saves it as it stops and loads it
// as it starts.
TEST(Presence, SurvivesARestart) {
  basetest::TempDir dir("hub");
  lib::FakeClock clock{1'800'000'000};
  // Both Apps below get the same directory, which is what connects them.
  const hub::Config conf{.RootDir = dir.Path()};
  db::Network n{.Name = "lab", .Network = {10, 51, 50, 0}};
  db::Peer gw{.PeerIP = 3, .Name = "gw", .Port = 456};
  {
    // The block ends this App's life before the second one starts, and the records are saved as it
    // is destroyed.
    auto app = NewApp(conf, clock);
    ASSERT_OK(app);
    ASSERT_OK((*app)->api->Network_Create(n));
    gw.NetworkID = n.NetworkID;
    ASSERT_OK((*app)->api->Peer_CreateNew(gw));
    (*app)->presence.Seen(peerKey{n.NetworkID, 3}, "198.51.100.2:4000", "zarn/0.1.0");
    (*app)->presence.Registered(peerKey{n.NetworkID, 3}, "198.51.100.2:4000", false);
  }
  // Moving the clock between the two lives tells a loaded time from a new one: the expected times
  // are those of the first App.
  clock.SetUnixSeconds(1'800'000'500);
  auto app = NewApp(conf, clock);
  ASSERT_OK(app);
  std::optional<presenceRecord> r = (*app)->presence.Get(peerKey{n.NetworkID, 3});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->saved.LastSeenAt, 1'800'000'000);
  // The port is dropped from the address, and the version below is kept without the program's name
  // in front of it.
  EXPECT_EQ(r->saved.SeenFrom, "198.51.100.2");
  EXPECT_EQ(r->saved.NodeVersion, "0.1.0");
  EXPECT_EQ(r->saved.RegisteredAt, 1'800'000'000);
  // Open polls cannot outlast the process that held them, so a loaded record starts with none.
  EXPECT_EQ(r->heldPolls, 0);
  // 500 seconds have passed since the last contact and no poll is held, so a restart does not make
  // the node look online.
  EXPECT_FALSE((*app)->presence.Online(*r));
}

}  // namespace
}  // namespace hub
