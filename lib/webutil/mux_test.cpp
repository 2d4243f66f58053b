/*
 * Sends requests through a Mux with a recorder as the writer and checks the status, body and
 * headers of the answer. The fixture's handlers write their own pattern, so the body tells which
 * route ran; one table of rows covers matches, redirects and refusals. The other tests build their
 * own mux for what that table cannot show: a plain 404, the ranking of routes that share a path,
 * and the patterns Handle rejects.
 */
#include "lib/webutil/mux.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/panic.hpp"
#include "lib/webutil/webtest/recorder.hpp"

namespace {

// hubMux is registered like the hub's route table, in its order; each handler writes its
// pattern.
class hubMux : public testing::Test {
 protected:
  hubMux() {
    // "GET /" comes second, ahead of the longer paths it also matches, so the rows pass only if
    // length decides and not the order of registration.
    for (const char* p :
         {"GET /static/", "GET /", "GET /sign-in/", "POST /sign-in/", "GET /admin/sign-out/",
          "POST /admin/sign-out/", "GET /admin/network/list/", "GET /admin/network/view/",
          "GET /admin/peer/edit/", "POST /admin/peer/edit/", "POST /peer/init/",
          "GET /peer/fetch-state/", "/any/"}) {
      std::string pattern = p;
      // The pattern is captured by value because the handler stays in the mux after this turn of
      // the loop has ended.
      mux.Handle(pattern, [pattern](webutil::ResponseWriter& w, webutil::Request&) {
        (void)w.Write(pattern);
      });
    }
  }

  webtest::Recorder serve(const std::string& method, const std::string& path,
                          const std::string& query = "") {
    webutil::Request r;
    r.method = method;
    r.path = path;
    r.rawQuery = query;
    r.target = query.empty() ? path : path + "?" + query;
    webtest::Recorder w;
    mux.ServeHTTP(w, r);
    return w;
  }

  webutil::Mux mux;
};

TEST_F(hubMux, RoutesByMethodAndMostSpecificPath) {
  struct row {
    std::string method, path, query;
    int wantStatus;
    std::string wantBody;      // the pattern that ran, or the answer's body
    std::string wantLocation;  // for 301
    std::string wantAllow;     // for 405
  };
  // A redirect takes one step even when two reasons apply: /a/../sign-in is cleaned to /sign-in,
  // which finds only "GET /", and the lookup with a slash added then gives /sign-in/. The
  // catch-all shapes the refusals too. GET /peer/init/ falls through to it because the POST route
  // does not answer GET, while DELETE /peer/init/ finds no route and is told GET, HEAD, POST: POST
  // from its own path, GET and HEAD from the catch-all.
  const row rows[] = {
      // exact and subtree matches, longest first
      {"GET", "/", "", 200, "GET /", "", ""},
      {"GET", "/sign-in/", "", 200, "GET /sign-in/", "", ""},
      {"POST", "/sign-in/", "", 200, "POST /sign-in/", "", ""},
      {"GET", "/static/custom.css", "", 200, "GET /static/", "", ""},
      {"GET", "/static/", "", 200, "GET /static/", "", ""},
      {"GET", "/no-such-page/", "", 200, "GET /", "", ""},
      {"GET", "/admin/network/view/extra", "", 200, "GET /admin/network/view/", "", ""},
      {"HEAD", "/admin/network/list/", "", 200, "GET /admin/network/list/", "", ""},
      {"HEAD", "/unknown", "", 200, "GET /", "", ""},
      {"DELETE", "/any/thing", "", 200, "/any/", "", ""},
      {"GET", "/any/", "", 200, "/any/", "", ""},
      // a registered path without its slash is sent to it, query kept
      {"GET", "/sign-in", "", 301, "<a href=\"/sign-in/\">Moved Permanently</a>.\n\n", "/sign-in/",
       ""},
      {"POST", "/sign-in", "", 301, "", "/sign-in/", ""},
      {"GET", "/admin/network/view", "NetworkID=7", 301,
       "<a href=\"/admin/network/view/?NetworkID=7\">Moved Permanently</a>.\n\n",
       "/admin/network/view/?NetworkID=7", ""},
      {"POST", "/peer/init", "", 301, "", "/peer/init/", ""},
      {"GET", "/static", "", 301, "<a href=\"/static/\">Moved Permanently</a>.\n\n", "/static/",
       ""},
      {"GET", "/any", "", 301, "<a href=\"/any/\">Moved Permanently</a>.\n\n", "/any/", ""},
      // unclean paths go to their clean form
      {"GET", "//admin//network/list/", "", 301,
       "<a href=\"/admin/network/list/\">Moved Permanently</a>.\n\n", "/admin/network/list/", ""},
      {"GET", "/static/../sign-in/", "a=1", 301,
       "<a href=\"/sign-in/?a=1\">Moved Permanently</a>.\n\n", "/sign-in/?a=1", ""},
      {"GET", "/./x/.", "", 301, "<a href=\"/x\">Moved Permanently</a>.\n\n", "/x", ""},
      {"GET", "/a/../sign-in", "", 301, "<a href=\"/sign-in/\">Moved Permanently</a>.\n\n",
       "/sign-in/", ""},
      {"GET", "sign-in/", "", 301, "<a href=\"/sign-in/\">Moved Permanently</a>.\n\n", "/sign-in/",
       ""},
      {"GET", "/a b//", "", 301, "<a href=\"/a%20b/\">Moved Permanently</a>.\n\n", "/a%20b/", ""},
      // routes of other methods only
      {"POST", "/admin/network/view/", "", 405, "Method Not Allowed\n", "", "GET, HEAD"},
      {"POST", "/admin/network/view", "", 405, "Method Not Allowed\n", "", "GET, HEAD"},
      {"POST", "/no-such-page/", "", 405, "Method Not Allowed\n", "", "GET, HEAD"},
      {"PUT", "/admin/peer/edit/", "", 405, "Method Not Allowed\n", "", "GET, HEAD, POST"},
      {"GET", "/peer/init/", "", 200, "GET /", "", ""},
      {"DELETE", "/peer/init/", "", 405, "Method Not Allowed\n", "", "GET, HEAD, POST"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.method + " " + r.path + " " + r.query);
    webtest::Recorder w = serve(r.method, r.path, r.query);
    EXPECT_EQ(w.status, r.wantStatus);
    EXPECT_EQ(w.body, r.wantBody);
    // An empty want is a check too: a Location on a 200 or 405 answer fails the row.
    EXPECT_EQ(w.header.Get("Location"), r.wantLocation);
    EXPECT_EQ(w.header.Get("Allow"), r.wantAllow);
    if (r.wantStatus == 405) {
      EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

// "/other" matches no route of any method, with or without a final slash, so the Allow list is
// empty and the answer is 404, not 405. In hubMux the "GET /" route would turn this into a match.
TEST(Mux, AnswersNotFoundWithoutACatchAll) {
  webutil::Mux mux;
  mux.Handle("POST /peer/init/", [](webutil::ResponseWriter&, webutil::Request&) {});
  webutil::Request r;
  r.method = "GET";
  r.path = "/other";
  webtest::Recorder w;
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.header.Get("X-Content-Type-Options"), "nosniff");
}

TEST(Mux, AMethodRouteWinsOverAnAnyMethodRouteOfTheSamePath) {
  webutil::Mux mux;
  auto writes = [](std::string s) {
    return [s](webutil::ResponseWriter& w, webutil::Request&) { (void)w.Write(s); };
  };
  // Registered from least to most specific, so for HEAD each route must displace the one before
  // it: their ranks are 0, 1 and 2. POST is answered by the first alone.
  mux.Handle("/x/", writes("any"));
  mux.Handle("GET /x/", writes("get"));
  mux.Handle("HEAD /x/", writes("head"));
  for (auto [method, want] : {std::pair{"GET", "get"}, {"HEAD", "head"}, {"POST", "any"}}) {
    SCOPED_TRACE(method);
    webutil::Request r;
    r.method = method;
    r.path = "/x/y";
    webtest::Recorder w;
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.body, want);
  }
}

TEST(Mux, RefusesBadAndDuplicatePatterns) {
  auto nop = [](webutil::ResponseWriter&, webutil::Request&) {};
  webutil::Mux mux;
  mux.Handle("GET /a/", nop);
  mux.Handle("POST /a/", nop);  // another method: fine
  // "GET /a/" is the duplicate. "GET" has no space, so it is read as a path without a leading
  // slash. "GET  /a" splits at the first space, which leaves a path that begins with one. "/a b"
  // splits as well, and "/a" is refused as a method.
  for (const char* bad : {"GET /a/", "", "GET", "GET a/", "GET  /a", "/a b", "G(T /a"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(mux.Handle(bad, nop), lib::Panic);
  }
  // The pattern is new and well formed, so only the missing handler can make this throw.
  EXPECT_THROW(mux.Handle("GET /b/", nullptr), lib::Panic);
}

}  // namespace
