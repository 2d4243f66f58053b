// Routing, sessions, CSRF, the peer wrapper, the response helpers and request logging, over a
// real loopback connection where the answer on the wire is the point.
#include "hub/app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "hub/errors.hpp"
#include "hub/hubtest/hubtest.hpp"
#include "lib/base/basetest/error_matchers.hpp"
#include "lib/base/panic.hpp"
#include "lib/webutil/webtest/recorder.hpp"

namespace hub {
namespace {

using hubtest::Browser;
using testing::HasSubstr;

// requestLines returns the request log lines captured so far: those that begin with the test
// client's address.
std::vector<std::string> requestLines(const lib::CapturedLog& log) {
  std::vector<std::string> out;
  for (const std::string& line : log.Lines()) {
    // Only a match at the very start counts, so a line that begins with other text, such as "CSRF
    // mismatch: ", is left out even if it names the address later.
    if (line.starts_with("127.0.0.1:")) out.push_back(line);
  }
  return out;
}

class Routes : public testing::Test {
 protected:
  // gtest builds a new fixture for each test, so a test may drop a table or sign out without
  // disturbing the next one.
  hubtest::Server hub;
};

TEST(SessionCookie, FirstAnswerSetsItAndLaterOnesDoNot) {
  // The server is built inside the loop because the flag is a constructor argument, which the
  // shared fixture cannot vary.
  for (bool insecure : {false, true}) {
    SCOPED_TRACE(insecure ? "-insecure" : "secure");
    hubtest::Server hub(insecure);
    Browser b(hub);
    webtest::Response first = b.Get("/sign-in/");
    EXPECT_EQ(first.status, 200);
    // Checked first, and fatally, since the expected header below is built from this value.
    ASSERT_EQ(b.Cookie().size(), 32u);
    // The whole header is compared as one string, so the order of the attributes counts as well.
    // 315360000 seconds is 3650 days of 86400 seconds; Secure is left out only for the insecure
    // server.
    const std::string want = "SessionID=" + b.Cookie() + "; Path=/; Max-Age=315360000; HttpOnly" +
                             (insecure ? "" : "; Secure") + "; SameSite=Strict";
    // ElementsAre with a single value also demands that the header is sent exactly once.
    EXPECT_THAT(first.Headers("Set-Cookie"), testing::ElementsAre(want));

    webtest::Response second = b.Get("/sign-in/");
    EXPECT_EQ(second.status, 200);
    // The same browser now holds a session cookie, so a new one here would mean that its session
    // was not recognised.
    EXPECT_THAT(second.Headers("Set-Cookie"), testing::IsEmpty());
  }
}

TEST_F(Routes, PostWithoutCookieIsRefusedButGetsASession) {
  Browser b(hub);
  // The password is the right one and only the token is left out, so nothing but the token check
  // can explain the refusal.
  webtest::Response resp = b.Post("/sign-in/", {{"Password", hub.Password()}}, false);
  EXPECT_EQ(resp.status, 400);
  EXPECT_EQ(resp.body, "CSRF mismatch\n");
  EXPECT_EQ(resp.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(resp.Header("X-Content-Type-Options"), "nosniff");
  // The refused request still leaves the browser with a session. The length matters below too: an
  // empty string is part of any line, so the search of the log would fail for the wrong reason.
  ASSERT_EQ(b.Cookie().size(), 32u);

  // One line records the refusal; neither the session's token nor its id is in it.
  const std::string csrf = b.CSRF();
  int lines = 0;
  for (const std::string& line : hub.log.Lines()) {
    EXPECT_THAT(line, testing::Not(HasSubstr(csrf)));
    EXPECT_THAT(line, testing::Not(HasSubstr(b.Cookie())));
    if (line.find("CSRF mismatch") != std::string::npos) ++lines;
  }
  // Exactly one line: a refusal that is not logged and one that is logged twice both fail.
  EXPECT_EQ(lines, 1);
}

TEST_F(Routes, CsrfTokenIsCheckedOnEveryPost) {
  // A wrong password gets past the check and is answered by the handler: 500 "not authorized".
  struct row {
    std::string name;
    std::string query;  // added to the target
    hubtest::Fields fields;
    bool withToken;  // the right token as body field
    int status;
    std::string body;
  };
  Browser b(hub);
  // Read once and used by all the rows, so the session's token has to stay valid through the
  // refused and the accepted posts alike.
  const std::string token = b.CSRF();
  // The "prefix" row cuts the token to its first 31 characters, which catches a comparison that
  // stops at the end of the shorter text. The last row puts the right token in the query and a bad
  // one in the body; its 400 shows that the query is no fallback once the body has the field.
  const row rows[] = {
      {"missing", "", {{"Password", "x"}}, false, 400, "CSRF mismatch\n"},
      {"wrong",
       "",
       {{"Password", "x"}, {"CSRF", std::string(32, 'a')}},
       false,
       400,
       "CSRF mismatch\n"},
      {"prefix",
       "",
       {{"Password", "x"}, {"CSRF", token.substr(0, 31)}},
       false,
       400,
       "CSRF mismatch\n"},
      {"empty", "", {{"Password", "x"}, {"CSRF", ""}}, false, 400, "CSRF mismatch\n"},
      {"in body", "", {{"Password", "x"}}, true, 500, "not authorized\n"},
      {"only in query", "?CSRF=" + token, {{"Password", "x"}}, false, 500, "not authorized\n"},
      {"body wins over query",
       "?CSRF=" + token,
       {{"Password", "x"}, {"CSRF", "bad"}},
       false,
       400,
       "CSRF mismatch\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // All the rows use the same path and session; only the query, the fields and the added token
    // differ.
    webtest::Response resp = b.Post("/sign-in/" + r.query, r.fields, r.withToken);
    EXPECT_EQ(resp.status, r.status);
    // The text tells a refusal by the token check from the handler's own answer to the wrong
    // password.
    EXPECT_EQ(resp.body, r.body);
  }
}

TEST_F(Routes, MultipartFormsCarryTheTokenToo) {
  Browser b(hub);
  // The form is built by hand: each part is a delimiter line, a header, an empty line and the
  // value, and the last delimiter ends in two more dashes. The CRLFs are part of the format, and
  // the boundary must equal the one named in Content-Type below.
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"CSRF\"\r\n\r\n" + b.CSRF() +
      "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"Password\"\r\n\r\n" + hub.Password() +
      "\r\n--XyZ--\r\n";
  webtest::Response resp =
      b.Do("POST", "/sign-in/", {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, body);
  // A token that was not read would give 400, and a password that was not read would not give a
  // redirect, so 303 shows that both parts were decoded.
  EXPECT_EQ(resp.status, 303) << resp.body;
  // The root sends a browser to the network list only when it is signed in, which confirms that
  // the session changed and not just the answer.
  EXPECT_EQ(b.Get("/").Header("Location"), "/admin/network/list/");
}

// Runs one table twice with the same browser, first signed out and then signed in, and compares
// where each target leads.
TEST_F(Routes, GuardsAndCatchAllRedirectBySignInState) {
  struct row {
    std::string target;
    // Empty, here and in the next field, means that the page itself is answered with 200 and no
    // redirect.
    std::string signedOut;  // Location for a signed-out browser
    std::string signedIn;   // and for a signed-in one
  };
  // "/admin/config/" gets the same answers as "/no-such-page/", while the two real admin pages
  // send a signed-out browser to "/". A path under /admin/ is thus not guarded as such; only its
  // own route does that.
  const row rows[] = {
      {"/", "/sign-in/", "/admin/network/list/"},
      {"/no-such-page/", "/sign-in/", "/admin/network/list/"},
      {"/favicon.ico", "/sign-in/", "/admin/network/list/"},
      {"/admin/network/list/", "/", ""},
      {"/admin/password/edit/", "/", ""},
      {"/admin/config/", "/sign-in/", "/admin/network/list/"},
      {"/sign-in/", "", "/"},
  };
  Browser b(hub);
  for (bool signedIn : {false, true}) {
    // The signed-out pass has to come first, because signing in changes the session for all later
    // requests.
    if (signedIn) b.SignIn();
    for (const row& r : rows) {
      SCOPED_TRACE(r.target + (signedIn ? " signed in" : " signed out"));
      webtest::Response resp = b.Get(r.target);
      const std::string& want = signedIn ? r.signedIn : r.signedOut;
      if (want.empty()) {
        EXPECT_EQ(resp.status, 200);
      } else {
        EXPECT_EQ(resp.status, 303);
        EXPECT_EQ(resp.Header("Location"), want);
      }
    }
  }
}

// Follows the redirects by hand from a guarded page, to show that the guards and the catch-all do
// not send a signed-out browser round in a circle.
TEST_F(Routes, SignedOutChainEndsAtTheSignInPage) {
  Browser b(hub);
  std::string target = "/admin/network/list/";
  std::vector<std::string> chain;
  // The expected walk takes three requests: the list leads to "/", that to "/sign-in/", and the
  // third is answered 200. The bound ends the test if the redirects form a loop, and the
  // comparison below then fails on the longer chain.
  for (int i = 0; i < 5; ++i) {
    webtest::Response resp = b.Get(target);
    if (resp.status != 303) {
      EXPECT_EQ(resp.status, 200);
      break;
    }
    target = resp.Header("Location");
    chain.push_back(target);
  }
  EXPECT_THAT(chain, testing::ElementsAre("/", "/sign-in/"));
}

TEST_F(Routes, RouterAnswersWrongMethodsAndMissingSlashes) {
  Browser b(hub);
  b.SignIn();
  webtest::Response resp = b.Post("/admin/network/view/", {});
  EXPECT_EQ(resp.status, 405);
  // A substring is enough, since the header may list other methods beside GET.
  EXPECT_THAT(resp.Header("Allow"), HasSubstr("GET"));

  // "GET /" takes every GET path, so only other methods meet a 405.
  resp = b.Post("/peer/fetch-state/", {});
  EXPECT_EQ(resp.status, 405);
  resp = b.Get("/peer/init/");
  // This path has no GET route of its own, so the catch-all takes it and redirects.
  EXPECT_EQ(resp.status, 303);

  resp = b.Get("/admin/network/list?x=1");
  EXPECT_EQ(resp.status, 301);
  // The slash goes in before the query, and the query is kept.
  EXPECT_EQ(resp.Header("Location"), "/admin/network/list/?x=1");

  resp = b.Do("HEAD", "/admin/network/list/");
  EXPECT_EQ(resp.status, 200);
  // HEAD gets the status of the GET route, but no body.
  EXPECT_EQ(resp.body, "");
}

// Sends requests that no changing route should accept and compares the stored data after each of
// them.
TEST_F(Routes, UnknownRoutesAndMethodsChangeNothing) {
  // A network and a peer exist so that a delete or an edit that did run would have something to
  // change; on an empty hub the comparison could pass for want of data.
  db::Network n{.Name = "lab", .Network = {10, 51, 50, 0}};
  ASSERT_OK(hub.API().Network_Create(n));
  db::Peer p{.NetworkID = n.NetworkID, .PeerIP = 1, .Name = "gw"};
  ASSERT_OK(hub.API().Peer_CreateNew(p));
  Browser b(hub);
  b.SignIn();
  // The real id is used, so that this target would be a valid delete if the method were accepted.
  const std::string del = "/admin/network/delete/?NetworkID=" + std::to_string(n.NetworkID);
  struct row {
    std::string method, target;
    int status;
  };
  const row rows[] = {
      {"GET", "/no/such/page/", 303},  // the catch-all of "GET /"
      {"POST", "/no/such/page/", 405},
      {"PUT", "/admin/network/create/", 405},
      {"DELETE", del, 405},
      {"DELETE", "/admin/peer/delete/?NetworkID=1&PeerIP=1", 405},
      {"PATCH", "/admin/peer/edit/", 405},
      {"BREW", "/", 405},
      {"PUT", "/peer/init/", 405},
      {"DELETE", "/peer/fetch-state/", 405},
      {"GET", "/static/no-such-file.css", 404},
      {"POST", "/static/new.min.css", 405},
  };
  // Taken after the setup and the sign-in, so that a difference can come only from the requests in
  // the table.
  const std::string before = hub.Stored();
  for (const row& r : rows) {
    SCOPED_TRACE(r.method + " " + r.target);
    // No token is passed. A POST row that got as far as the token check would be answered 400, so
    // 405 also shows that the method is refused before it.
    webtest::Response resp = b.Do(r.method, r.target);
    EXPECT_EQ(resp.status, r.status) << resp.body;
    // Compared within the loop, so that the trace names the request that made the change.
    EXPECT_EQ(hub.Stored(), before);
  }
  // A 200 instead of a redirect shows that the session is still signed in after all the refused
  // requests.
  EXPECT_EQ(b.Get("/admin/network/list/").status, 200);
}

TEST_F(Routes, SignOutDeletesTheCookie) {
  Browser b(hub);
  b.SignIn();
  const std::string old = b.Cookie();
  webtest::Response resp = b.Post("/admin/sign-out/", {});
  EXPECT_EQ(resp.status, 303);
  EXPECT_EQ(resp.Header("Location"), "/");
  // The empty value with an expiry date in the past makes a browser drop the cookie. Path has to
  // match that of the cookie that was set, or the browser would keep the old one.
  EXPECT_THAT(resp.Headers("Set-Cookie"),
              testing::ElementsAre("SessionID=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT"));
  EXPECT_TRUE(b.Cookie().empty());
}

TEST_F(Routes, StaticFilesAndRouterAnswersAreNotLogged) {
  struct row {
    std::string target;
    int status;
    std::string type;
  };
  const row rows[] = {
      {"/static/custom.css", 200, "text/css; charset=utf-8"},
      {"/static/new.min.css", 200, "text/css; charset=utf-8"},
      {"/static/", 200, "text/html; charset=utf-8"},
      {"/static/missing.css", 404, "text/plain; charset=utf-8"},
  };
  // This browser has no cookie yet, so any answer that went through the session code would have to
  // set one; the check for Set-Cookie below relies on that.
  Browser b(hub);
  for (const row& r : rows) {
    SCOPED_TRACE(r.target);
    webtest::Response resp = b.Get(r.target);
    EXPECT_EQ(resp.status, r.status);
    EXPECT_EQ(resp.Header("Content-Type"), r.type);
    EXPECT_THAT(resp.Headers("Set-Cookie"), testing::IsEmpty());
    if (r.status == 200) {
      EXPECT_FALSE(resp.body.empty());
    }
  }
  // Answers of the router itself run no handler of the hub: no line either.
  EXPECT_EQ(b.Do("POST", "/no-such-page/").status, 405);
  EXPECT_EQ(b.Do("DELETE", "/admin/network/list/").status, 405);
  // Checked once after all the requests, so a line from any one of them fails the test.
  EXPECT_THAT(requestLines(hub.log), testing::IsEmpty());
}

TEST_F(Routes, EveryOtherRequestIsLoggedWithStatusAndSize) {
  Browser b(hub);
  struct row {
    // The target is what is sent and the path is what the log shows: "/?a=1" is logged as "/",
    // without its query.
    std::string method, target, path;
  };
  const row rows[] = {
      {"GET", "/?a=1", "/"},
      {"GET", "/sign-in/", "/sign-in/"},
      {"POST", "/sign-in/", "/sign-in/"},
      {"GET", "/peer/fetch-state/", "/peer/fetch-state/"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.target);
    // Counting before and after ties the new line to this request, whatever was logged earlier.
    const std::size_t before = requestLines(hub.log).size();
    webtest::Response resp = b.Do(r.method, r.target);
    std::vector<std::string> lines = requestLines(hub.log);
    // Fatal, because the last line is read below and must exist.
    ASSERT_EQ(lines.size(), before + 1);
    // The path goes into the pattern unescaped, which works because no path in the table has a
    // character that is special in a regex. The units are alternatives rather than a character
    // class because "µ" takes more than one byte in UTF-8.
    const std::regex want("^127\\.0\\.0\\.1:[0-9]+ \"" + r.method + " " + r.path +
                          " HTTP/1\\.1\" " + std::to_string(resp.status) + " " +
                          std::to_string(resp.body.size()) + " [0-9.]+(ns|µs|ms|s)$");
    EXPECT_TRUE(std::regex_match(lines.back(), want)) << lines.back();
  }
}

TEST_F(Routes, NodeAuthenticationIgnoresTheUserName) {
  db::Network n{.Name = "lab", .Network = {10, 51, 50, 0}};
  ASSERT_OK(hub.API().Network_Create(n));
  db::Peer p{.NetworkID = n.NetworkID, .PeerIP = 1, .Name = "gw"};
  ASSERT_OK(hub.API().Peer_CreateNew(p));

  struct row {
    std::string name;
    hubtest::Fields headers;
    int status;
  };
  // The key counts only as the password of Basic credentials: the same key as the user name or
  // after "Bearer" is refused, while the user name may be empty or anything else.
  const row rows[] = {
      {"no header", {}, 401},
      {"wrong key", {{"Authorization", hubtest::BasicAuth("", std::string(32, 'x'))}}, 401},
      {"key as user name", {{"Authorization", hubtest::BasicAuth(p.APIKey, "")}}, 401},
      {"not basic", {{"Authorization", "Bearer " + p.APIKey}}, 401},
      {"empty user", {{"Authorization", hubtest::BasicAuth("", p.APIKey)}}, 200},
      {"any user", {{"Authorization", hubtest::BasicAuth("someone", p.APIKey)}}, 200},
  };
  // One client serves all the rows, so a refusal must leave it able to send the next request.
  auto c = hub.Connect();
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto resp = c->Do("GET", "/peer/fetch-state/", r.headers);
    // The result must hold a response before it is read below.
    ASSERT_OK(resp);
    EXPECT_EQ(resp->status, r.status);
    if (r.status == 401) {
      EXPECT_EQ(resp->body, "Not authorized\n");
      EXPECT_EQ(resp->Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(resp->Header("X-Content-Type-Options"), "nosniff");
    }
    // Nodes identify themselves by key on each request, so neither an accepted nor a refused one
    // is given a session.
    EXPECT_THAT(resp->Headers("Set-Cookie"), testing::IsEmpty());
  }
}

TEST_F(Routes, SessionThatCannotBeStoredAnswersInternalError) {
  // Without its table a new session cannot be saved, while the rest of the hub still runs.
  hub.Exec("DROP TABLE sessions");
  Browser b(hub);
  webtest::Response resp = b.Get("/");
  EXPECT_EQ(resp.status, 500);
  // The client gets a fixed text; the cause is found only in the log.
  EXPECT_EQ(resp.body, "Internal error\n");
  EXPECT_TRUE(hub.log.Contains("Failed to get session: "))
      << testing::PrintToString(hub.log.Lines());
}

TEST_F(Routes, BadRequestsAreRefusedAndTheHubKeepsServing) {
  // A body larger than the server takes, announced by its length.
  {
    // Each oversized request has a connection of its own, so a server that closes it after
    // refusing does not affect the next case.
    auto c = hub.Connect();
    // Only the headers are sent. The answer has to come from the announced length alone, since a
    // server that waited for the 2000000 bytes would never reply.
    ASSERT_OK(
        c->SendRaw("POST /sign-in/ HTTP/1.1\r\nHost: hub\r\nContent-Type: "
                   "application/x-www-form-urlencoded\r\nContent-Length: 2000000\r\n\r\n"));
    auto resp = c->ReadResponse();
    ASSERT_OK(resp);
    EXPECT_EQ(resp->status, 413);
  }
  // A header block larger than the server takes.
  {
    // The single header value is 70000 bytes long; here the size of the header block itself is the
    // reason for the refusal.
    auto c = hub.Connect();
    ASSERT_OK(c->SendRaw("GET / HTTP/1.1\r\nHost: hub\r\nX-Big: " + std::string(70000, 'a') +
                         "\r\n\r\n"));
    auto resp = c->ReadResponse();
    ASSERT_OK(resp);
    EXPECT_EQ(resp->status, 431);
  }
  // A form body that does not decode: the token cannot be read, so nothing runs.
  Browser b(hub);
  // The token in this body is the right one and "%zz" is no valid escape, so the 400 comes from
  // the decoding and not from a mismatch.
  webtest::Response resp =
      b.Do("POST", "/sign-in/", {{"Content-Type", "application/x-www-form-urlencoded"}},
           "CSRF=" + b.CSRF() + "&Password=%zz");
  EXPECT_EQ(resp.status, 400);
  EXPECT_THAT(resp.body, testing::StartsWith("malformed form body"));
  // The error text may describe the malformed form, but must not echo the token that was in it.
  EXPECT_THAT(resp.body, testing::Not(HasSubstr(b.CSRF())));

  // A query that does not decode.
  resp = b.Get("/sign-in/?x=%g1");
  EXPECT_EQ(resp.status, 400);

  // An ordinary request still succeeds after all four refusals.
  EXPECT_EQ(b.Get("/sign-in/").status, 200);
}

// The wrappers end a request whose handler throws, not the process.
class Wrappers : public testing::Test {
 protected:
  // Builds the App on an empty directory with no server around it, so that the tests can call the
  // wrappers directly. The check is not a fatal one because gtest's fatal assertions cannot be
  // used in a constructor.
  Wrappers() {
    auto a = NewApp(Config{.RootDir = dir.Path()});
    EXPECT_OK(a);
    app = std::move(*a);
  }

  // The request has no cookie and no connection. GET is the default because a POST without a token
  // would be refused before it reached the handler.
  static webutil::Request request(std::string method = "GET") {
    webutil::Request r;
    r.method = std::move(method);
    r.target = r.path = "/x/";
    r.proto = "HTTP/1.1";
    r.remoteAddr = "127.0.0.1:5000";
    return r;
  }

  // Members are built in this order and destroyed in reverse: the capture is in place before the
  // App is made, and the App is gone before its directory is.
  lib::CapturedLog log;
  basetest::TempDir dir{"hub"};
  std::unique_ptr<App> app;
};

TEST_F(Wrappers, ThrownFailuresAnswerInternalErrorUnlessTheAnswerBegan) {
  struct row {
    std::string name;
    handlerFunc fn;
    int status;
    std::string body;
  };
  // Both kinds of throw give the client a fixed text, but the text of a returned error is sent to
  // it, unescaped and with a line break added. In the "after writing" row the status 202 and the
  // body are already out, so the failure can no longer change the answer.
  const row rows[] = {
      {"panic",
       [](db::Session&, webutil::ResponseWriter&, webutil::Request&) -> lib::Error {
         throw lib::Panic("multiple rows updated");
       },
       500, "Internal error\n"},
      {"exception",
       [](db::Session&, webutil::ResponseWriter&, webutil::Request&) -> lib::Error {
         throw std::runtime_error("boom");
       },
       500, "Internal error\n"},
      {"after writing",
       [](db::Session&, webutil::ResponseWriter& w, webutil::Request&) -> lib::Error {
         w.WriteHeader(202);
         w.Write("partial");
         throw lib::Panic("late");
       },
       202, "partial"},
      {"error value",
       [](db::Session&, webutil::ResponseWriter&, webutil::Request&) -> lib::Error {
         return lib::Error::New("broken <thing>");
       },
       500, "broken <thing>\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    webtest::Recorder w;
    webutil::Request req = request();
    app->sessionWrapper(r.fn)(w, req);
    EXPECT_EQ(w.status, r.status);
    EXPECT_EQ(w.body, r.body);
  }
  // What the client is not told about the throw is kept in the log.
  EXPECT_TRUE(log.Contains("multiple rows updated"));
}

// A path is the client's text: a line about a request shows it quoted, so that a path with a line
// break cannot add lines of its own to the log.
TEST_F(Wrappers, LinesAboutARequestQuoteItsPath) {
  struct row {
    std::string name;
    std::string method;
    std::string logged;  // the start of the line that records the request
  };
  // In the logged form the line break has become a backslash and an "n", and each inner quote has
  // a backslash before it.
  const row rows[] = {
      {"refused token", "POST", "CSRF mismatch: POST \"/x/\\n127.0.0.1:1 \\\"GET /\\\"\" "},
      {"thrown failure", "GET", "Internal error serving GET \"/x/\\n127.0.0.1:1 \\\"GET /\\\"\": "},
  };
  // Both rows use this handler, but the POST is refused for its missing token before the handler
  // runs; only the GET reaches the throw.
  const handlerFunc throwing = [](db::Session&, webutil::ResponseWriter&,
                                  webutil::Request&) -> lib::Error { throw lib::Panic("broken"); };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A capture per row holds the lines of this request only, apart from those logged while the
    // App was built.
    lib::CapturedLog lines;
    webtest::Recorder w;
    webutil::Request req = request(r.method);
    req.path = "/x/\n127.0.0.1:1 \"GET /\"";
    app->sessionWrapper(throwing)(w, req);
    // If the path were written as it is, its line break would make a second line here. The check
    // also guards the index below.
    ASSERT_EQ(lines.Lines().size(), 1u);
    EXPECT_THAT(lines.Lines()[0], testing::StartsWith(r.logged));
  }
}

TEST_F(Wrappers, PeerWrapperCatchesThrownFailures) {
  db::Network n{.Name = "lab", .Network = {10, 1, 2, 0}};
  ASSERT_OK(app->api->Network_Create(n));
  db::Peer p{.NetworkID = n.NetworkID, .PeerIP = 1, .Name = "gw"};
  ASSERT_OK(app->api->Peer_CreateNew(p));

  // Shows that the key was accepted and the handler was entered, so that the 500 comes from the
  // throw and not from an earlier failure.
  bool ran = false;
  webutil::Handler h =
      app->peerWrapper([&](db::Peer&, webutil::ResponseWriter&, webutil::Request&) -> lib::Error {
        ran = true;
        throw lib::Panic("multiple rows deleted");
      });
  webtest::Recorder w;
  webutil::Request req = request();
  req.header.Set("Authorization", hubtest::BasicAuth("", p.APIKey));
  h(w, req);
  EXPECT_TRUE(ran);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "Internal error\n");
}

// countingConn records whether a handler marked its connection trusted.
class countingConn final : public webutil::Connection {
 public:
  // A count rather than a flag, so that a connection marked twice for one request would show as 2.
  void MarkTrusted() override { ++marks; }
  int marks = 0;
};

TEST_F(Wrappers, OnlyCredentialsMarkTheConnectionTrusted) {
  // A node's valid API key and a signed-in session free a connection from its address's limit;
  // a wrong key, none, or a session that is not signed in do not.
  db::Network n{.Name = "lab", .Network = {10, 1, 2, 0}};
  ASSERT_OK(app->api->Network_Create(n));
  db::Peer p{.NetworkID = n.NetworkID, .PeerIP = 1, .Name = "gw"};
  ASSERT_OK(app->api->Peer_CreateNew(p));
  // The App writes its first password to a file in its directory when it is made, and the sign-in
  // below needs it.
  std::string password;
  std::ifstream(dir.File("initial-password")) >> password;
  // An empty id matches no session, so this call yields a new one that is not signed in.
  auto pub = app->api->Session_Get("");
  ASSERT_OK(pub);
  auto in = app->api->Session_SignIn(*pub, password);
  ASSERT_OK(in);
  // A second, separate session that stays signed out. Its id is a valid one, so its row tests the
  // sign-in state and not an unknown cookie.
  auto out = app->api->Session_Get("");
  ASSERT_OK(out);

  // Both handlers do nothing, so any mark counted comes from the wrapper around them.
  const peerHandlerFunc node = [](db::Peer&, webutil::ResponseWriter&,
                                  webutil::Request&) -> lib::Error { return {}; };
  const handlerFunc page = [](db::Session&, webutil::ResponseWriter&,
                              webutil::Request&) -> lib::Error { return {}; };
  struct row {
    std::string name;
    webutil::Handler h;
    // An empty name means that the request is sent without any credentials.
    std::string header, value;
    int wantMarks;
  };
  const row rows[] = {
      {"node key", app->peerWrapper(node), "Authorization", hubtest::BasicAuth("", p.APIKey), 1},
      {"wrong key", app->peerWrapper(node), "Authorization", hubtest::BasicAuth("", "x"), 0},
      {"no key", app->peerWrapper(node), "", "", 0},
      {"signed in", app->sessionWrapper(page), "Cookie", "SessionID=" + in->SessionID, 1},
      {"signed out", app->sessionWrapper(page), "Cookie", "SessionID=" + out->SessionID, 0},
      {"no cookie", app->sessionWrapper(page), "", "", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    countingConn conn;
    webtest::Recorder w;
    webutil::Request req = request();
    // The request holds only a pointer, so the connection has to outlive the call below.
    req.conn = &conn;
    if (!r.header.empty()) req.header.Set(r.header, r.value);
    r.h(w, req);
    EXPECT_EQ(conn.marks, r.wantMarks);
  }
}

TEST_F(Wrappers, RenderSendsPagesAndReportsMissingOnes) {
  webtest::Recorder w;
  lib::Error err = app->render("/no-such.html", w, tmpl::Value::object());
  EXPECT_THAT(err, basetest::ErrorIs(ErrTemplateNotFound));
  EXPECT_EQ(err.Text(), "not found");
  // Nothing has been sent when the page is missing, which is what lets the caller still answer
  // with an error status.
  EXPECT_FALSE(w.wroteHeader);
  EXPECT_TRUE(log.Contains("Template not found: /no-such.html"));

  // Through the session wrapper the missing page is a 500 with that text.
  webtest::Recorder w2;
  webutil::Request req = request();
  // The handler passes on the error that render returns, and the wrapper turns it into the answer.
  app->sessionWrapper([&](db::Session&, webutil::ResponseWriter& rw, webutil::Request&) {
    return app->render("/no-such.html", rw, tmpl::Value::object());
  })(w2, req);
  EXPECT_EQ(w2.status, 500);
  EXPECT_EQ(w2.body, "not found\n");
}

TEST_F(Wrappers, RenderFailureMidwayKeepsWhatWasRendered) {
  tmpl::FuncMap funcs;
  // The function fails only when it is called, so the template parses and the failure comes in the
  // middle of the output.
  funcs["fail"] = [](std::span<const tmpl::Value>) -> lib::Result<tmpl::Value> {
    return lib::Error::New("no value");
  };
  tmpl::Template t(funcs);
  ASSERT_OK(t.Parse("page.html", "<!DOCTYPE html>\n<p>before</p>{{fail}}<p>after</p>"));
  // Puts the test's template in the App's own table, under the path that render looks up.
  app->tmpl.insert_or_assign("/page.html", t);

  webtest::Recorder w;
  // No error is returned although the template failed: part of the page and its status are already
  // out, so an error would make the wrapper answer a second time.
  EXPECT_OK(app->render("/page.html", w, tmpl::Value::object()));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header.Get("Content-Type"), "text/html; charset=utf-8");
  // The output ends exactly where the failing call stood; the paragraph after it is missing.
  EXPECT_EQ(w.body, "<!DOCTYPE html>\n<p>before</p>");
  EXPECT_TRUE(log.Contains("Failed to render template /page.html: "))
      << testing::PrintToString(log.Lines());
}

// closedWriter is a connection that is gone: it takes no bytes.
class closedWriter final : public webutil::ResponseWriter {
 public:
  webutil::Header& Headers() override { return header; }
  void WriteHeader(int) override {}
  // The count of 0 is the only sign of failure this writer gives, so the caller has to compare it
  // with the length it passed.
  std::size_t Write(std::string_view) override { return 0; }
  webutil::Header header;
};

TEST_F(Wrappers, SendJSONWritesTheDocumentAndLogsAFailedWrite) {
  webtest::Recorder w;
  // The document is passed as finished text. Its escape has to arrive as written, neither decoded
  // nor escaped again, with one line break added at the end.
  App::sendJSON(w, "{\"a\":\"\\u003c\"}");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "{\"a\":\"\\u003c\"}\n");
  // Checked before the failing write, because the fixture's log keeps all lines and the text would
  // be found afterwards.
  EXPECT_FALSE(log.Contains("Failed to send JSON"));

  closedWriter gone;
  App::sendJSON(gone, "{}");
  EXPECT_TRUE(log.Contains("Failed to send JSON: "));
}

TEST_F(Wrappers, RedirectFillsPlaceholdersInOrder) {
  struct row {
    std::function<void(webutil::ResponseWriter&, const webutil::Request&)> call;
    std::string want;
  };
  // Each "%d" takes the next number in the list, so -3 and 255 end up in NetworkID and PeerIP in
  // that order, and the sign is kept.
  const row rows[] = {
      {[](auto& w, auto& r) { App::redirect(w, r, "/"); }, "/"},
      {[](auto& w, auto& r) { App::redirect(w, r, "/admin/network/view/?NetworkID=%d", {7}); },
       "/admin/network/view/?NetworkID=7"},
      {[](auto& w, auto& r) {
         App::redirect(w, r, "/admin/peer/view/?NetworkID=%d&PeerIP=%d", {-3, 255});
       },
       "/admin/peer/view/?NetworkID=-3&PeerIP=255"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.want);
    webtest::Recorder w;
    // The temporary request lives until the call returns, which is as long as the redirect needs
    // it.
    r.call(w, request());
    EXPECT_EQ(w.status, 303);
    EXPECT_EQ(w.header.Get("Location"), r.want);
    EXPECT_THAT(w.body, HasSubstr("See Other"));
  }
}

}  // namespace
}  // namespace hub
