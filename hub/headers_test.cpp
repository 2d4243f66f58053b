// The headers that guard the browser and the caches, on every route of the hub.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hub/app.hpp"
#include "hub/hubtest/hubtest.hpp"
#include "lib/base/basetest/error_matchers.hpp"
#include "lib/webutil/webtest/recorder.hpp"

namespace hub {
namespace {

// One hub with one network and one peer serves a table of requests, and the rows run in order over
// two browsers that keep their cookies from row to row. The checks are EXPECTs, so a wrong header
// in one row does not stop the rows after it.
TEST(Headers, EveryRouteCarriesItsHeaders) {
  hubtest::Server hub;
  db::Network n{.Name = "lab", .Network = {10, 51, 50, 0}};
  ASSERT_OK(hub.API().Network_Create(n));
  db::Peer p{.NetworkID = n.NetworkID, .PeerIP = 1, .Name = "gw"};
  ASSERT_OK(hub.API().Peer_CreateNew(p));
  // Two browsers give the session routes both their views: out never signs in and is redirected
  // from the administration pages, while in holds a signed-in session from here on.
  hubtest::Browser out(hub), in(hub);
  in.SignIn();
  const std::string net = "NetworkID=" + std::to_string(n.NetworkID);
  const std::string peer = net + "&PeerIP=1";
  // The node sends its API key as the password with an empty user, so the encoded credentials are
  // ":" followed by the key.
  const hubtest::Fields node = {{"Authorization", hubtest::BasicAuth("", p.APIKey)}};

  enum kind { page, other };  // page: the frame and content policies
  struct row {
    std::string method, target;
    hubtest::Browser* b;
    int status;
    std::string type;
    kind k;
    bool noStore;  // a page of the session routes, or their redirect or error
    // Left empty by default, so that just the rows acting as the node name their Authorization
    // header.
    hubtest::Fields headers = {};
  };
  const std::string html = "text/html; charset=utf-8", text = "text/plain; charset=utf-8";
  // Some targets appear more than once because the outcome changes the headers: the network view
  // is a no-store page on GET but a 405 without no-store on POST, and fetch-state answers 200 with
  // the node's key and 401 without it.
  const row rows[] = {
      {"GET", "/static/custom.css", &out, 200, "text/css; charset=utf-8", other, false},
      {"GET", "/static/", &out, 200, html, page, false},
      {"GET", "/static/none.css", &out, 404, text, other, false},
      {"GET", "/", &out, 303, html, page, true},
      {"GET", "/no-such-page/", &in, 303, html, page, true},
      {"GET", "/sign-in/", &out, 200, html, page, true},
      {"GET", "/sign-in", &out, 301, html, page, false},
      {"POST", "/sign-in/", &out, 400, text, other, true},
      {"GET", "/admin/network/list/", &out, 303, html, page, true},
      {"GET", "/admin/sign-out/", &in, 200, html, page, true},
      {"GET", "/admin/network/list/", &in, 200, html, page, true},
      {"GET", "/admin/network/create/", &in, 200, html, page, true},
      {"GET", "/admin/network/view/?" + net, &in, 200, html, page, true},
      {"POST", "/admin/network/view/?" + net, &in, 405, text, other, false},
      {"GET", "/admin/network/delete/?" + net, &in, 200, html, page, true},
      {"GET", "/admin/network/hosts/?" + net, &in, 200, text, other, true},
      {"GET", "/admin/peer/create/?" + net, &in, 200, html, page, true},
      {"GET", "/admin/peer/view/?" + peer, &in, 200, html, page, true},
      {"GET", "/admin/peer/edit/?" + peer, &in, 200, html, page, true},
      {"GET", "/admin/peer/delete/?" + peer, &in, 200, html, page, true},
      {"GET", "/admin/peer/view/?NetworkID=x", &in, 500, text, other, true},
      {"GET", "/admin/password/edit/", &in, 200, html, page, true},
      {"GET", "/peer/fetch-state/", &out, 200, "application/json", other, false, node},
      {"GET", "/peer/fetch-state/", &out, 401, text, other, false},
      {"POST", "/peer/init/", &out, 500, text, other, false, node},
  };
  for (const row& r : rows) {
    // The trace names method, target and browser, since a target alone does not tell the rows
    // apart.
    SCOPED_TRACE(r.method + " " + r.target + (r.b == &in ? " signed in" : ""));
    webtest::Response resp = r.b->Do(r.method, r.target, r.headers);
    EXPECT_EQ(resp.status, r.status);
    EXPECT_EQ(resp.Header("Content-Type"), r.type);
    EXPECT_EQ(resp.Header("X-Content-Type-Options"), "nosniff");
    // Plain text, JSON and stylesheet answers must come without the frame and content policies, so
    // for them the expected value is empty.
    EXPECT_EQ(resp.Header("X-Frame-Options"), r.k == page ? "DENY" : "");
    EXPECT_EQ(resp.Header("Content-Security-Policy"),
              r.k == page ? "frame-ancestors 'none'; default-src 'self'" : "");
    EXPECT_EQ(resp.Header("Cache-Control"), r.noStore ? "no-store" : "");
    EXPECT_EQ(resp.Header("Strict-Transport-Security"), "");  // plain HTTP
  }

  // The server's own refusals, before any route.
  auto c = hub.Connect();
  // Sent raw because these bytes are no HTTP request line: the server has to answer 400 without a
  // path to route by.
  ASSERT_OK(c->SendRaw("NOT HTTP AT ALL\r\n\r\n"));
  auto bad = c->ReadResponse();
  ASSERT_OK(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->Header("X-Content-Type-Options"), "nosniff");
}

// The handler is called directly with a recorder, so the HTTPS answers need no certificate or TLS
// connection. Two schemes and three paths make six passes: a page, a static file and a node route,
// the last without credentials.
TEST(Headers, HTTPSAnswersTellTheBrowserToStayOnHTTPS) {
  hubtest::Server hub;
  for (bool https : {false, true}) {
    for (std::string path : {"/sign-in/", "/static/custom.css", "/peer/fetch-state/"}) {
      SCOPED_TRACE(path + (https ? " https" : " http"));
      // Recorder and request are made anew in each pass, so that no header of an earlier answer
      // can satisfy a later check.
      webtest::Recorder w;
      webutil::Request r;
      r.method = "GET";
      // No server parses a request line here, so target and path are both filled in by hand; they
      // are equal because there is no query.
      r.target = r.path = path;
      r.proto = "HTTP/2.0";
      r.remoteAddr = "192.0.2.1:443";
      hub.App().Handler(https)(w, r);
      // The age is in seconds: 365 days of 86400 seconds make 31536000.
      EXPECT_EQ(w.Result().Header("Strict-Transport-Security"), https ? "max-age=31536000" : "");
      EXPECT_EQ(w.Result().Header("X-Content-Type-Options"), "nosniff");
    }
  }
}

}  // namespace
}  // namespace hub
