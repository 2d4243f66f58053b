// The hub's page templates rendered straight from the embedded tree with sample records: the
// layouts, the texts and links of each page, and the form markup that browsers and the submit
// handlers depend on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "embedded/hubTemplates.hpp"
#include "hub/ip.hpp"
#include "hub/pages.hpp"
#include "lib/base/basetest/error_matchers.hpp"
#include "lib/base/log.hpp"
#include "lib/template/set.hpp"

namespace hub {
namespace {

using testing::HasSubstr;
using testing::Not;

// Loads the whole template set afresh for each test and supplies two sessions, one network and two
// peers. The peers are opposites: gw is a relay with a public address, db7 is neither, so together
// they reach both sides of each conditional cell and checkbox.
class Templates : public testing::Test {
 protected:
  void SetUp() override {
    lib::CapturedLog quiet;  // the loader logs one line per file
    auto set = tmpl::LoadTemplateSet(templateFuncs(), embedded::hubTemplates());
    ASSERT_OK(set);
    // ASSERT_OK has already returned from SetUp if loading failed, so the result is only
    // dereferenced when it holds a set.
    tmpl = std::move(*set);

    // The two sessions carry different tokens, so the token found in a form tells which session
    // the page was rendered with.
    signedIn = {.SessionID = "sid", .CSRF = "csrf-token-1", .SignedIn = true};
    signedOut = {.SessionID = "sid", .CSRF = "csrf-token-0", .SignedIn = false};
    net = {.NetworkID = 1234567, .Name = "lab", .Network = {10, 51, 50, 0}};
    // Both peers copy their NetworkID from net, which must therefore be filled in first; the links
    // expected below combine that number with PeerIP.
    gw = {.NetworkID = net.NetworkID,
          .PeerIP = 1,
          .APIKey = "key-of-gw",
          .Name = "gw",
          .PublicIP = {1, 2, 3, 4},
          .Port = 456,
          .Relay = true};
    // PublicIP is left unset here on purpose of the empty cell checks: the peer's address must
    // then print as nothing.
    db7 = {
        .NetworkID = net.NetworkID, .PeerIP = 7, .APIKey = "key-of-db", .Name = "db", .Port = 5000};
  }

  // render executes a page and fails the test on an unknown name or an execution error.
  std::string render(const std::string& name, const tmpl::Value& data) {
    // Names are looked up with their leading slash and directory, as in "/network/peer-view.html".
    // A missing name is a non-fatal failure with an empty result, so the caller's other checks
    // still run and report.
    auto it = tmpl.find(name);
    if (it == tmpl.end()) {
      ADD_FAILURE() << "no template " << name;
      return "";
    }
    std::string out;
    // On an error the text written so far is still returned, so later expectations may fail as
    // well; the first failure has the cause.
    if (lib::Error err = it->second.Execute(out, data)) ADD_FAILURE() << err.Text();
    return out;
  }

  tmpl::TemplateSet tmpl;
  db::Session signedIn, signedOut;
  db::Network net;
  db::Peer gw, db7;
};

// The comparison is for equality, so a page added to or removed from the tree must be changed here
// too, and a layout that leaks into the set as a page fails the test. The same 13 names should
// each have a row in the next test.
TEST_F(Templates, SetHoldsEveryPageAndNoLayout) {
  std::set<std::string> names;
  for (const auto& [name, t] : tmpl) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{
                       "/admin-network-create.html",
                       "/admin-network-list.html",
                       "/admin-password-edit.html",
                       "/admin-sign-out.html",
                       "/network/network-delete.html",
                       "/network/network-view.html",
                       "/network/peer-create.html",
                       "/network/peer-delete.html",
                       "/network/peer-edit.html",
                       "/network/peer-new-api-key.html",
                       "/network/peer-reset-registration.html",
                       "/network/peer-view.html",
                       "/sign-in.html",
                   }));
}

// Every page: the document head, the header with the navigation line for signed-in sessions
// only, the network heading on the network directory's pages only, a body of the page's own
// (not the layout's default), and forms that post back to their own URL with the session's
// token and labels that name existing fields.
TEST_F(Templates, EveryPageHasItsLayoutAndSoundForms) {
  // A page is rendered with the data that its own page function builds, so a template that uses a
  // field the function does not supply fails in render.
  const std::vector<db::Peer> peers{gw, db7};
  struct row {
    std::string name;
    tmpl::Value data;
    bool networkPage;
    int forms;
  };
  // The last two columns are whether the network heading is expected and how many forms. The
  // delete page gets an empty peer list because it shows its form only then; with a peer in the
  // list the count would be 0.
  const row rows[] = {
      {"/sign-in.html", sessionPage(signedOut), false, 1},
      {"/admin-sign-out.html", sessionPage(signedIn), false, 1},
      {"/admin-network-list.html", networkListPage(signedIn, {net}), false, 0},
      {"/admin-network-create.html", sessionPage(signedIn), false, 1},
      {"/admin-password-edit.html", sessionPage(signedIn), false, 1},
      {"/network/network-view.html", networkPage(signedIn, net, peers), true, 0},
      {"/network/network-delete.html", networkPage(signedIn, net, {}), true, 1},
      {"/network/peer-create.html", peerCreatePage(signedIn, net), true, 1},
      {"/network/peer-view.html", peerPage(signedIn, net, gw), true, 0},
      {"/network/peer-edit.html", peerPage(signedIn, net, gw), true, 1},
      {"/network/peer-delete.html", peerPage(signedIn, net, gw), true, 1},
      {"/network/peer-reset-registration.html", peerPage(signedIn, net, gw), true, 1},
      {"/network/peer-new-api-key.html", peerPage(signedIn, net, gw), true, 1},
  };
  // This matches a form's opening tag whatever its attributes, so that a tag with an unexpected
  // attribute is found and then fails the exact comparison, instead of being passed over.
  const std::regex formTag("<form[^>]*>");
  const std::regex labelFor("<label for=\"([^\"]+)\">");
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string html = render(r.name, r.data);
    // The sign-in page is the one row rendered with signedOut; this flag picks both the navigation
    // check and the expected token.
    const bool signedInPage = r.name != "/sign-in.html";

    EXPECT_THAT(html, testing::StartsWith("<!DOCTYPE html>\n<html lang=\"en\">"));
    EXPECT_THAT(html, HasSubstr("<title>ZARN Hub</title>"));
    EXPECT_THAT(html, HasSubstr("<link rel=\"stylesheet\" href=\"/static/new.min.css\">\n"
                                "  <link rel=\"stylesheet\" href=\"/static/custom.css\">"));
    EXPECT_THAT(html, HasSubstr("<h1>ZARN</h1>"));
    const std::string nav =
        "<nav><a href=\"/admin/network/list/\">Home</a> / <a href=\"/admin/sign-out/\">Sign "
        "out</a></nav>";
    if (signedInPage) {
      EXPECT_THAT(html, HasSubstr(nav));
    } else {
      // Any nav element would be wrong here, so the check is for the bare tag and not for the full
      // line.
      EXPECT_THAT(html, Not(HasSubstr("<nav>")));
    }
    const std::string heading =
        "<h2>Network: <a href=\"/admin/network/view/?NetworkID=1234567\">lab</a></h2>";
    if (r.networkPage) {
      EXPECT_THAT(html, HasSubstr(heading));
    } else {
      // The search is for the label alone, so a heading with a wrong or empty network name is
      // caught as well.
      EXPECT_THAT(html, Not(HasSubstr("Network:")));
    }
    EXPECT_THAT(html, Not(HasSubstr("There's nothing here.")));

    int forms = 0;
    for (std::sregex_iterator it(html.begin(), html.end(), formTag), end; it != end; ++it) {
      ++forms;
      // Without an action attribute a browser submits to the URL of the page itself, query
      // included, which is why the tag must hold nothing but the method.
      EXPECT_EQ(it->str(), "<form method=\"post\">");
    }
    EXPECT_EQ(forms, r.forms);
    const std::string token = signedInPage ? signedIn.CSRF : signedOut.CSRF;
    if (forms > 0) {
      // This is searched for in the page as a whole, which is enough while no row expects more
      // than one form.
      EXPECT_THAT(html, HasSubstr("<input type=\"hidden\" name=\"CSRF\" value=\"" + token + "\">"));
    }
    for (std::sregex_iterator it(html.begin(), html.end(), labelFor), end; it != end; ++it) {
      const std::string id = (*it)[1];
      // The space before id keeps an attribute that merely ends in those letters, such as data-id,
      // from satisfying the check.
      EXPECT_THAT(html, HasSubstr(" id=\"" + id + "\"")) << "label for " << id;
    }
  }
}

// Each list is rendered twice, with rows and without, because the row markup and the empty text
// exclude each other. The expected strings span several lines, so the templates' indentation is
// part of what is checked.
TEST_F(Templates, ListsShowTheirRowsOrTheirEmptyText) {
  const std::string list = render("/admin-network-list.html", networkListPage(signedIn, {net}));
  EXPECT_THAT(list,
              HasSubstr("<td><a href=\"/admin/network/view/?NetworkID=1234567\">lab</a></td>\n"
                        "          <td>10.51.50.0</td>"));
  EXPECT_THAT(list, Not(HasSubstr("No networks.")));
  EXPECT_THAT(list, HasSubstr("<a href=\"/admin/network/create/\">Create</a>"));
  EXPECT_THAT(list, HasSubstr("<h2>Settings</h2>"));
  EXPECT_THAT(list, HasSubstr("<a href=\"/admin/password/edit/\">Password</a>"));
  EXPECT_THAT(render("/admin-network-list.html", networkListPage(signedIn, {})),
              HasSubstr("<p>No networks.</p>"));

  // With one relay and one plain peer the same table shows both forms of the address and relay
  // cells.
  const std::string view =
      render("/network/network-view.html", networkPage(signedIn, net, {gw, db7}));
  EXPECT_THAT(view,
              HasSubstr("<a href=\"/admin/network/delete/?NetworkID=1234567\">Delete</a> /\n"
                        "      <a href=\"/admin/network/hosts/?NetworkID=1234567\">Hosts</a>"));
  // The stored network is four bytes without a prefix length; the /24 comes from the page.
  EXPECT_THAT(view, HasSubstr("<tr><td>Network</td><td>10.51.50.0/24</td></tr>"));
  EXPECT_THAT(view, HasSubstr("<a href=\"/admin/peer/create/?NetworkID=1234567\">Create</a>"));
  // A public address prints through ipToString; none prints as an empty cell.
  EXPECT_THAT(view,
              HasSubstr("<td><a href=\"/admin/peer/view/?NetworkID=1234567&PeerIP=1\">1</a></td>\n"
                        "          <td>gw</td>\n"
                        "          <td>1.2.3.4</td>\n"
                        "          <td>456</td>\n"
                        "          <td>T</td>"));
  EXPECT_THAT(view,
              HasSubstr("<td><a href=\"/admin/peer/view/?NetworkID=1234567&PeerIP=7\">7</a></td>\n"
                        "          <td>db</td>\n"
                        "          <td></td>\n"
                        "          <td>5000</td>\n"
                        "          <td>F</td>"));
  EXPECT_THAT(view, Not(HasSubstr("No peers.")));
  EXPECT_THAT(render("/network/network-view.html", networkPage(signedIn, net, {})),
              HasSubstr("<p>No peers.</p>"));

  // One peer is enough to block deletion. The form must be gone altogether, since a form left
  // beside the message could still be submitted.
  const std::string blocked =
      render("/network/network-delete.html", networkPage(signedIn, net, {gw}));
  EXPECT_THAT(blocked, HasSubstr("<p>You must first delete all peers.</p>"));
  EXPECT_THAT(blocked, Not(HasSubstr("<form")));
  const std::string open = render("/network/network-delete.html", networkPage(signedIn, net, {}));
  EXPECT_THAT(open, HasSubstr("<input type=\"hidden\" name=\"NetworkID\" value=\"1234567\">"));
  EXPECT_THAT(open, HasSubstr("<a href=\"/admin/network/view/?NetworkID=1234567\">Cancel</a>"));
}

// The read-only page uses db7 and the edit form gw, so the empty address and the filled one are
// each seen once outside the list.
TEST_F(Templates, PeerPagesShowAndFillThePeer) {
  const std::string shown = render("/network/peer-view.html", peerPage(signedIn, net, db7));
  EXPECT_THAT(shown, HasSubstr("<h3>db</h3>"));
  EXPECT_THAT(
      shown,
      HasSubstr("<a href=\"/admin/peer/edit/?NetworkID=1234567&PeerIP=7\">Edit</a> /\n"
                "      <a href=\"/admin/peer/delete/?NetworkID=1234567&PeerIP=7\">Delete</a>"));
  EXPECT_THAT(shown, HasSubstr("<tr><td>Peer IP</td><td>7</td></tr>\n"
                               "      <tr><td>Public IP</td><td></td></tr>\n"
                               "      <tr><td>Port</td><td>5000</td></tr>\n"
                               "      <tr><td>Relay</td><td>F</td></tr>"));
  // The key sits inside a details element, which browsers show closed until it is opened.
  EXPECT_THAT(shown, HasSubstr("<details>\n      <summary>API Key</summary>\n"
                               "      <pre><code>key-of-db</code></pre>\n    </details>"));

  // The edit form holds the stored values; the relay box is ticked only for a relay.
  const std::string edit = render("/network/peer-edit.html", peerPage(signedIn, net, gw));
  // This input is disabled and has no name, so browsers do not submit it: the peer's number cannot
  // be changed through this form.
  EXPECT_THAT(edit, HasSubstr("<input type=\"text\" id=\"PeerIP\" value=\"1\" disabled>"));
  EXPECT_THAT(edit, HasSubstr("<input type=\"text\" id=\"Name\" name=\"Name\" value=\"gw\">"));
  EXPECT_THAT(
      edit, HasSubstr("<input type=\"text\" id=\"PublicIP\" name=\"PublicIP\" value=\"1.2.3.4\">"));
  EXPECT_THAT(edit, HasSubstr("<input type=\"number\" id=\"Port\" name=\"Port\" value=\"456\">"));
  EXPECT_THAT(edit, HasSubstr("<input type=\"checkbox\" id=\"Relay\" name=\"Relay\" checked>"));
  EXPECT_THAT(edit,
              HasSubstr("<a href=\"/admin/peer/view/?NetworkID=1234567&PeerIP=1\">Cancel</a>"));
  // For a peer that is no relay the tag must close right after the name, so a stray checked
  // attribute breaks the match.
  EXPECT_THAT(render("/network/peer-edit.html", peerPage(signedIn, net, db7)),
              HasSubstr("<input type=\"checkbox\" id=\"Relay\" name=\"Relay\">"));

  // peerCreatePage is given no peer, so the values in this form are its defaults and not those of
  // gw, although the port happens to be the same 456.
  const std::string create = render("/network/peer-create.html", peerCreatePage(signedIn, net));
  EXPECT_THAT(create, HasSubstr("<input type=\"hidden\" name=\"NetworkID\" value=\"1234567\">"));
  // The initial 0 lies below the input's minimum of 1, so a browser's own validation asks for a
  // number before it submits.
  EXPECT_THAT(
      create,
      HasSubstr("<input type=\"number\" id=\"IP\" name=\"IP\" min=\"1\" max=\"255\" value=\"0\">"));
  EXPECT_THAT(create, HasSubstr("<input type=\"number\" id=\"Port\" name=\"Port\" value=\"456\">"));
  EXPECT_THAT(create, HasSubstr("<input type=\"checkbox\" id=\"Relay\" name=\"Relay\">"));

  const std::string del = render("/network/peer-delete.html", peerPage(signedIn, net, db7));
  EXPECT_THAT(del, HasSubstr("<h3>Delete db</h3>"));
  // The two hidden fields name the peer to delete; both are needed because a PeerIP is only
  // meaningful within its network.
  EXPECT_THAT(del, HasSubstr("<input type=\"hidden\" name=\"NetworkID\" value=\"1234567\">\n"
                             "      <input type=\"hidden\" name=\"PeerIP\" value=\"7\">"));
  // The parameters stand in the other order here than in the edit page's Cancel link; the check
  // compares text, so the order counts.
  EXPECT_THAT(del,
              HasSubstr("<a href=\"/admin/peer/view/?PeerIP=7&NetworkID=1234567\">Cancel</a>"));
}

}  // namespace
}  // namespace hub
