// HTTP/2 on the HTTPS listener, spoken by nghttp2's client session with its default settings
// (a 64 KiB flow-control window).
#include "lib/webutil/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "lib/base/log.hpp"
#include "lib/webutil/logging.hpp"
#include "lib/webutil/mux.hpp"
#include "lib/webutil/webtest/tls.hpp"

namespace {

using testing::HasSubstr;
using webtest::H2Request;
using webtest::H2Response;

// H2Test serves one handler over HTTPS and talks HTTP/2 to it.
class H2Test : public testing::Test {
 protected:
  void Serve(webutil::Handler h, webutil::ServerOptions opts = {}) {
    srv = std::make_unique<webtest::TLSServer>(std::move(h), opts);
  }
  std::unique_ptr<webtest::H2Client> Connect() {
    auto c = webtest::H2Client::Connect(srv->Port(), "hub.test", srv->ca.RootPEM());
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? std::move(*c) : nullptr;
  }
  std::vector<H2Response> Do(webtest::H2Client& c, const std::vector<H2Request>& reqs) {
    auto got = c.Do(reqs);
    EXPECT_TRUE(got.ok()) << got.error().Text();
    return got.ok() ? *got : std::vector<H2Response>(reqs.size());
  }

  std::unique_ptr<webtest::TLSServer> srv;
};

// echo answers with the request as the handler saw it.
void echo(webutil::ResponseWriter& w, webutil::Request& r) {
  w.Headers().Set("Content-Type", "text/plain");
  (void)w.Write(r.method + "|" + r.target + "|" + r.path + "|" + r.rawQuery + "|" + r.proto + "|" +
                r.host + "|" + r.header.Get("X-Test") + "|" + r.header.Get("Cookie") + "|" +
                r.body);
}

TEST_F(H2Test, HandlersSeeTheRequestAsOverHTTP11) {
  Serve(echo);
  auto c = Connect();
  ASSERT_TRUE(c);
  struct row {
    std::string name;
    H2Request req;
    std::string want;
  };
  const row rows[] = {
      {"path and query",
       {.path = "/a%20b/?x=1%202", .headers = {{"x-test", "one"}}},
       "GET|/a%20b/?x=1%202|/a b/|x=1%202|HTTP/2.0|hub.test|one||"},
      // h2 clients may send one cookie field per cookie; handlers see them joined.
      {"cookies",
       {.path = "/", .headers = {{"cookie", "a=1"}, {"cookie", "SessionID=s2"}}},
       "GET|/|/||HTTP/2.0|hub.test||a=1; SessionID=s2|"},
      {"body",
       {.method = "POST", .path = "/p", .body = "x=1&y=two"},
       "POST|/p|/p||HTTP/2.0|hub.test|||x=1&y=two"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = Do(*c, {r.req});
    EXPECT_EQ(got[0].status, 200);
    EXPECT_EQ(got[0].body, r.want);
    EXPECT_EQ(got[0].headers.Get("content-length"), std::to_string(r.want.size()));
    EXPECT_EQ(got[0].headers.Get("content-type"), "text/plain");
    EXPECT_FALSE(got[0].headers.Get("date").empty());
  }
}

TEST_F(H2Test, FormsCookiesAndRoutesWork) {
  webutil::Mux mux;
  mux.Handle("POST /form", [](webutil::ResponseWriter& w, webutil::Request& r) {
    if (lib::Error err = webutil::ParseForm(r, webutil::FormBodies::urlEncoded)) {
      return webutil::PlainError(w, err.Text(), 400);
    }
    (void)w.Write(r.form["name"].at(0) + "/" + webutil::CookieValue(r, "SessionID"));
  });
  mux.Handle("GET /page", [](webutil::ResponseWriter& w, webutil::Request&) {
    w.Headers().Set("Connection", "close");  // not an HTTP/2 field: dropped
    w.Headers().Set("Keep-Alive", "timeout=5");
    (void)w.Write("<!DOCTYPE html><p>page</p>");
  });
  Serve(mux.AsHandler());
  auto c = Connect();
  ASSERT_TRUE(c);
  auto got = Do(*c, {
                        {.method = "POST",
                         .path = "/form",
                         .headers = {{"content-type", "application/x-www-form-urlencoded"},
                                     {"cookie", "other=1"},
                                     {"cookie", "SessionID=abc"}},
                         .body = "name=J%C3%BCrg+M"},
                        {.method = "HEAD", .path = "/page"},
                        {.method = "GET", .path = "/page"},
                        {.method = "GET", .path = "/nowhere"},
                        {.method = "DELETE", .path = "/page"},
                    });
  EXPECT_EQ(got[0].status, 200);
  EXPECT_EQ(got[0].body, "Jürg M/abc");

  EXPECT_EQ(got[1].status, 200);  // HEAD: the GET route's length, no body
  EXPECT_EQ(got[1].body, "");
  EXPECT_EQ(got[1].headers.Get("content-length"), "26");
  EXPECT_EQ(got[2].body, "<!DOCTYPE html><p>page</p>");
  EXPECT_EQ(got[2].headers.Get("content-type"), "text/html; charset=utf-8");
  EXPECT_FALSE(got[2].headers.Has("connection"));
  EXPECT_FALSE(got[2].headers.Has("keep-alive"));

  EXPECT_EQ(got[3].status, 404);
  EXPECT_EQ(got[4].status, 405);
  EXPECT_EQ(got[4].headers.Get("allow"), "GET, HEAD");
  // The connection is still good after all that.
  EXPECT_EQ(Do(*c, {{.path = "/page"}})[0].status, 200);
}

TEST_F(H2Test, LargeBodiesFlowThroughTheWindow) {
  const std::string big = [] {
    std::string s(1024 * 1024, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
  }();
  Serve([&](webutil::ResponseWriter& w, webutil::Request& r) {
    if (r.method == "POST") {
      (void)w.Write(std::to_string(r.body.size()) + (r.body == big ? " same" : " different"));
      return;
    }
    (void)w.Write(big);
  });
  auto c = Connect();
  ASSERT_TRUE(c);
  // Three answers of 1 MiB at once: sixteen times the client's window each.
  auto got = Do(*c, {{.path = "/1"},
                     {.path = "/2"},
                     {.path = "/3"},
                     {.method = "POST", .path = "/up", .body = big}});
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].status, 200);
    EXPECT_EQ(got[i].body.size(), big.size());
    EXPECT_TRUE(got[i].body == big);
  }
  EXPECT_EQ(got[3].body, "1048576 same");  // exactly the body limit is allowed
}

TEST_F(H2Test, OversizedRequestsAreAnsweredByTheServer) {
  webutil::ServerOptions opts;
  opts.maxHeaderBytes = 4096;
  opts.maxBodyBytes = 1000;
  std::atomic<int> calls{0};
  Serve(
      [&](webutil::ResponseWriter& w, webutil::Request&) {
        ++calls;
        (void)w.Write("ran");
      },
      opts);
  auto c = Connect();
  ASSERT_TRUE(c);
  auto got = Do(*c, {
                        {.method = "POST", .path = "/", .body = std::string(1001, 'x')},
                        {.method = "POST", .path = "/", .body = std::string(200000, 'x')},
                        {.path = "/", .headers = {{"x-big", std::string(5000, 'y')}}},
                        {.method = "POST", .path = "/", .body = std::string(1000, 'x')},
                    });
  EXPECT_EQ(got[0].status, 413);
  EXPECT_EQ(got[0].body, "413 Request Entity Too Large");
  EXPECT_EQ(got[0].headers.Get("x-content-type-options"), "nosniff");
  // A client still sending is told to stop, without an error.
  EXPECT_EQ(got[1].status, 413);
  EXPECT_TRUE(got[1].reset);
  EXPECT_EQ(got[1].resetCode, NGHTTP2_NO_ERROR);
  EXPECT_EQ(got[2].status, 431);
  EXPECT_EQ(got[3].status, 200);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(Do(*c, {{.path = "/"}})[0].body, "ran");
}

TEST_F(H2Test, ManyStreamsOnOneConnection) {
  Serve(echo);
  auto c = Connect();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ServerMaxConcurrentStreams(), 100u);
  std::vector<H2Request> reqs;
  for (int i = 0; i < 250; ++i) reqs.push_back({.path = "/" + std::to_string(i)});
  auto got = Do(*c, reqs);
  for (int i = 0; i < 250; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].status, 200);
    EXPECT_THAT(got[i].body, testing::StartsWith("GET|/" + std::to_string(i) + "|"));
  }
}

TEST_F(H2Test, StreamsOfOneConnectionRunConcurrently) {
  // Each handler waits until all of them have started: that only ends when the streams of
  // the one connection run side by side.
  constexpr int n = 6;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  webutil::ServerOptions opts;
  opts.threads = n + 2;
  Serve(
      [&](webutil::ResponseWriter& w, webutil::Request&) {
        std::unique_lock lock(mu);
        ++started;
        cv.notify_all();
        bool together = cv.wait_for(lock, std::chrono::seconds(10), [&] { return started >= n; });
        lock.unlock();
        (void)w.Write(together ? "together" : "alone");
      },
      opts);
  auto c = Connect();
  ASSERT_TRUE(c);
  std::vector<H2Request> reqs(n);
  auto got = Do(*c, reqs);
  for (int i = 0; i < n; ++i) EXPECT_EQ(got[i].body, "together") << i;
}

TEST_F(H2Test, TheLogLineShowsHTTP2) {
  Serve(webutil::WithLogging(echo));
  lib::CapturedLog log;
  auto c = Connect();
  ASSERT_TRUE(c);
  Do(*c, {{.path = "/logged?q=1"}});
  EXPECT_THAT(log.Lines(), testing::Contains(testing::MatchesRegex(
                               R"(127\.0\.0\.1:[0-9]+ "GET /logged HTTP/2\.0" 200 [0-9]+ .*)")));
}

TEST_F(H2Test, ProtocolErrorsEndTheConnectionWithGoAway) {
  Serve(echo);
  auto c = Connect();
  ASSERT_TRUE(c);
  // A DATA frame on stream 0, which only carries connection control.
  const std::string frame(
      "\x00\x00\x04\x00\x00\x00\x00\x00\x00"
      "abcd",
      13);
  lib::Error err = c->SendRawAndDrain(frame);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(c->GotGoAway());
  EXPECT_EQ(c->GoAwayCode(), NGHTTP2_PROTOCOL_ERROR);
  // Other connections are unaffected.
  auto d = Connect();
  ASSERT_TRUE(d);
  EXPECT_EQ(Do(*d, {{.path = "/"}})[0].status, 200);
}

TEST_F(H2Test, AnIdleConnectionIsClosedWithGoAway) {
  webutil::ServerOptions opts;
  opts.idleTimeout = std::chrono::seconds(1);
  Serve(echo, opts);
  auto c = Connect();
  ASSERT_TRUE(c);
  EXPECT_EQ(Do(*c, {{.path = "/"}})[0].status, 200);
  auto start = std::chrono::steady_clock::now();
  lib::Error err = c->SendRawAndDrain("");
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(c->GotGoAway());
  EXPECT_EQ(c->GoAwayCode(), NGHTTP2_NO_ERROR);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(H2Test, TricklingBytesDoesNotHoldTheConnection) {
  webutil::ServerOptions opts;
  opts.idleTimeout = std::chrono::seconds(1);
  Serve(echo, opts);
  const std::string ping(
      "\x00\x00\x08\x06\x00\x00\x00\x00\x00"
      "12345678",
      17);
  struct row {
    std::string what;
    std::string bytes;  // sent one byte every 100 ms: 5 s or more in all
  };
  const row rows[] = {
      // A HEADERS frame of 64 bytes on stream 1 whose payload never completes in time.
      {"one frame a byte at a time",
       std::string("\x00\x00\x40\x01\x05\x00\x00\x00\x01", 9) + std::string(64, '\x82')},
      {"PINGs only", ping + ping + ping + ping},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    auto c = Connect();
    ASSERT_TRUE(c);
    auto start = std::chrono::steady_clock::now();
    auto sent = c->TrickleUntilClosed(r.bytes, std::chrono::milliseconds(100));
    ASSERT_TRUE(sent.ok()) << sent.error().Text();
    EXPECT_LT(*sent, r.bytes.size());
    EXPECT_TRUE(c->GotGoAway());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  }
  // The server goes on serving.
  auto d = Connect();
  ASSERT_TRUE(d);
  EXPECT_EQ(Do(*d, {{.path = "/"}})[0].status, 200);
}

}  // namespace
