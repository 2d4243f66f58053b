// HTTP/2 on the HTTPS listener, spoken by nghttp2's client session with its default settings
// (a 64 KiB flow-control window).
#include "lib/webutil/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

#include "lib/base/basetest/error_matchers.hpp"
#include "lib/base/log.hpp"
#include "lib/webutil/logging.hpp"
#include "lib/webutil/mux.hpp"
#include "lib/webutil/webtest/holder.hpp"
#include "lib/webutil/webtest/rss.hpp"
#include "lib/webutil/webtest/tls.hpp"

namespace {

using testing::HasSubstr;
using webtest::H2Request;
using webtest::H2Response;

// H2Test serves one handler over HTTPS and talks HTTP/2 to it.
class H2Test : public testing::Test {
 protected:
  // Has to run before Connect, which takes the port and the root certificate from srv. The options
  // come by value, so a test can go on reading its own copy.
  void Serve(webutil::Handler h, webutil::ServerOptions opts = {}) {
    srv = std::make_unique<webtest::TLSServer>(std::move(h), opts);
  }
  // Returns null when the connection fails. A gtest ASSERT needs a void function, so the failure
  // is only recorded here and each caller asserts on the pointer before using it.
  std::unique_ptr<webtest::H2Client> Connect() {
    auto c = webtest::H2Client::Connect(srv->Port(), "hub.test", srv->ca.RootPEM());
    EXPECT_OK(c);
    return c.ok() ? std::move(*c) : nullptr;
  }
  // After a failed exchange this still returns one default response per request, so the callers'
  // got[i] stays in range and the test fails by expectation instead of reading past the end.
  std::vector<H2Response> Do(webtest::H2Client& c, const std::vector<H2Request>& reqs) {
    auto got = c.Do(reqs);
    EXPECT_OK(got);
    return got.ok() ? *got : std::vector<H2Response>(reqs.size());
  }

  // Lives until the fixture is destroyed, after the locals of the test body, unless a test resets
  // it. Handlers that capture locals by reference must be finished by the time the body returns.
  std::unique_ptr<webtest::TLSServer> srv;
};

// rawH2 is an HTTP/2 connection written frame by frame, for requests whose bodies never end.
class rawH2 {
 public:
  // On a failed dial tls stays null, which ok() reports and which turns Write and Pump into
  // no-ops.
  rawH2(std::uint16_t port, const std::string& rootPEM) {
    // Made before the dial, so the destructor has a deflater to free even when the constructor
    // returns early. 4096 is HTTP/2's default size for the header compression table.
    nghttp2_hd_deflate_new(&deflater, 4096);
    auto c = webtest::TLSClient::Dial(port, "hub.test", {"h2"}, rootPEM);
    EXPECT_OK(c);
    if (!c.ok()) return;
    tls = std::move(*c);
    // The preface, empty SETTINGS, and the acknowledgement of the server's.
    Write(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(0x4, 0, 0, "") +
          frame(0x4, 0x1, 0, ""));
  }
  // The unique_ptr member rules out copying and this destructor suppresses the implicit move, so
  // the deflater keeps a single owner. A vector of these has to hold them by pointer.
  ~rawH2() { nghttp2_hd_deflate_del(deflater); }

  bool ok() const { return tls != nullptr; }

  // Headers opens stream id with a request of these fields; END_STREAM when ended.
  void Headers(std::int32_t id, const std::vector<std::pair<std::string, std::string>>& fields,
               bool ended) {
    // The entries point into the strings of fields without copying them, so fields must stay alive
    // and unchanged until the block is compressed. nghttp2_nv takes non-const pointers, hence the
    // casts.
    std::vector<nghttp2_nv> nva;
    for (const auto& [n, v] : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    // The bound is an upper limit for the compressed size; the block is cut to the length really
    // written below.
    std::string block(nghttp2_hd_deflate_bound(deflater, nva.data(), nva.size()), '\0');
    // Compression is stateful: later blocks may refer to fields of earlier ones. Blocks must
    // therefore go out in the order they were compressed, through the one deflater of this
    // connection.
    ssize_t n = nghttp2_hd_deflate_hd(deflater, reinterpret_cast<std::uint8_t*>(block.data()),
                                      block.size(), nva.data(), nva.size());
    ASSERT_GT(n, 0);
    block.resize(static_cast<std::size_t>(n));
    // 0x4 is END_HEADERS, set every time because the block goes out in a single frame, and 0x1 is
    // END_STREAM. A request without a body thus has flags 0x5, one with a body to follow 0x4.
    Write(frame(0x1, static_cast<std::uint8_t>(0x4 | (ended ? 0x1 : 0)), id, block));
  }
  // Splits data into frames and puts END_STREAM on the last one if ended is set: 40000 bytes go
  // out as 16384, 16384 and 7232. The server's flow-control window is not tracked, so the caller
  // must send no more than fits.
  void Data(std::int32_t id, std::string_view data, bool ended) {
    // The second half of the condition lets empty data through once, which sends one empty DATA
    // frame. Since off stays 0 then, the break below is what ends the loop.
    for (std::size_t off = 0; off < data.size() || (off == 0 && data.empty());) {
      // 16384 is the largest frame payload an HTTP/2 endpoint must accept unless it has announced
      // more.
      std::size_t n = std::min<std::size_t>(16384, data.size() - off);
      bool last = off + n == data.size();
      Write(frame(0x0, ended && last ? 0x1 : 0, id, data.substr(off, n)));
      off += n;
      if (data.empty()) break;
    }
  }
  void Write(std::string_view bytes) {
    if (!tls) return;
    lib::Error err = tls->Write(bytes);
    EXPECT_OK(err);
  }
  // Pump reads frames for up to d and notes the streams the server reset or answered.
  void Pump(std::chrono::milliseconds d) {
    if (!tls) return;
    // The short read timeout brings the loop back to its deadline check while the server is
    // silent, so Pump overruns d by little more than one read.
    tls->SetReadTimeout(std::chrono::milliseconds(20));
    const auto until = std::chrono::steady_clock::now() + d;
    while (!closed && std::chrono::steady_clock::now() < until) {
      auto got = tls->Read();
      if (!got.ok()) continue;  // timed out
      // A successful read of nothing is the end of the connection. The flag also makes later Pump
      // calls return at once.
      if (got->empty()) {
        closed = true;
        break;
      }
      in += *got;
      // A read may end inside a frame or hold several. Whole frames are taken off the front, and a
      // partial one stays in the buffer for the next read or the next Pump.
      while (in.size() >= 9) {
        // The length is 24 bits, high byte first: 00 01 2C is 300. Each char goes through uint8_t
        // first, as a signed char of 0x80 or more would spread its sign bit over the sum.
        std::size_t len = (static_cast<std::uint8_t>(in[0]) << 16) |
                          (static_cast<std::uint8_t>(in[1]) << 8) |
                          static_cast<std::uint8_t>(in[2]);
        if (in.size() < 9 + len) break;
        const std::uint8_t type = static_cast<std::uint8_t>(in[3]);
        // The top bit of the stream id is reserved and masked off.
        const std::int32_t id = static_cast<std::int32_t>(
            ((static_cast<std::uint8_t>(in[5]) & 0x7f) << 24) |
            (static_cast<std::uint8_t>(in[6]) << 16) | (static_cast<std::uint8_t>(in[7]) << 8) |
            static_cast<std::uint8_t>(in[8]));
        // The block is not decompressed, so an answer is known by its stream and not by its
        // status: a 408 and a 200 look the same here.
        if (type == 0x1) answered.push_back(id);
        if (type == 0x3) resets.push_back(id);
        if (type == 0x7) goAway = true;
        in.erase(0, 9 + len);
      }
    }
  }
  // Reset cancels stream id (RST_STREAM, CANCEL).
  void Reset(std::int32_t id) { Write(frame(0x3, 0, id, std::string("\0\0\0\x08", 4))); }
  // Drops the connection without sending GOAWAY or resetting streams. Writes after it do nothing,
  // and ok() turns false.
  void Close() { tls.reset(); }

  // Both lists grow over all Pump calls in order of arrival and keep duplicates, so a test can
  // count that a stream was answered or reset exactly once.
  std::vector<std::int32_t> answered, resets;
  bool goAway = false;
  bool closed = false;

 private:
  // Builds the nine-byte frame header, high bytes first: 24 bits of length, type, flags, 32 bits
  // of stream id. A payload of 300 bytes starts with 00 01 2C. The payload must be shorter than
  // 2^24 bytes, since higher length bits are lost.
  static std::string frame(std::uint8_t type, std::uint8_t flags, std::int32_t id,
                           std::string_view payload) {
    std::string f;
    f.push_back(static_cast<char>(payload.size() >> 16));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size()));
    f.push_back(static_cast<char>(type));
    f.push_back(static_cast<char>(flags));
    f.push_back(static_cast<char>(id >> 24));
    f.push_back(static_cast<char>(id >> 16));
    f.push_back(static_cast<char>(id >> 8));
    f.push_back(static_cast<char>(id));
    return f + std::string(payload);
  }

  std::unique_ptr<webtest::TLSClient> tls;
  nghttp2_hd_deflater* deflater = nullptr;
  // Bytes received but not yet taken apart, at most one incomplete frame between reads.
  std::string in;
};

// The length is what the request promises, not what is sent: tests announce more than they deliver
// to keep a stream waiting. The pseudo-header fields stand first, as HTTP/2 requires.
std::vector<std::pair<std::string, std::string>> postFields(std::size_t length) {
  return {{":method", "POST"},
          {":scheme", "https"},
          {":path", "/"},
          {":authority", "hub.test"},
          {"content-length", std::to_string(length)}};
}

// The order matters: a test below copies this list and replaces the path by its index, 2.
const std::vector<std::pair<std::string, std::string>> getFields = {
    {":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":authority", "hub.test"}};

// echo answers with the request as the handler saw it.
void echo(webutil::ResponseWriter& w, webutil::Request& r) {
  // Set explicitly because an answer without a type gets one derived from its body, as the /page
  // route below shows.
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
  // The wanted body lists the handler's view between bars. In the first row the target is as sent,
  // the path is decoded to "/a b/", the query keeps its escape, and the empty slot after "one" is
  // the missing cookie.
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
  // The rows share one connection, one request after the other. The handler never sets a length or
  // a date, so those two fields must come from the server.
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
  // Registered for GET alone, yet HEAD is expected to reach it too, and DELETE to get 405 with
  // both methods in Allow.
  mux.Handle("GET /page", [](webutil::ResponseWriter& w, webutil::Request&) {
    w.Headers().Set("Connection", "close");  // not an HTTP/2 field: dropped
    w.Headers().Set("Keep-Alive", "timeout=5");
    (void)w.Write("<!DOCTYPE html><p>page</p>");
  });
  Serve(mux.AsHandler());
  auto c = Connect();
  ASSERT_TRUE(c);
  // The five requests go out together on one connection; the answers are matched to them by index.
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
  // "J%C3%BCrg+M" decodes to "Jürg M", the plus being a space in a form body. The session cookie
  // is found although it came in a second cookie field.
  EXPECT_EQ(got[0].body, "Jürg M/abc");

  EXPECT_EQ(got[1].status, 200);  // HEAD: the GET route's length, no body
  EXPECT_EQ(got[1].body, "");
  // 15 bytes of doctype and 11 of paragraph make 26, the same length the GET body has.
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
  // The letters repeat every 26 bytes, which does not divide a frame of 16384 (remainder 4). A
  // frame that is lost, doubled or out of place therefore changes the content and not just the
  // size.
  const std::string big = [] {
    std::string s(1024 * 1024, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
  }();
  webutil::ServerOptions opts;
  opts.maxBodyBytes = big.size();
  Serve(
      [&](webutil::ResponseWriter& w, webutil::Request& r) {
        // The upload is compared inside the handler and answered with a few bytes, so this stream
        // tests the direction from client to server alone.
        if (r.method == "POST") {
          (void)w.Write(std::to_string(r.body.size()) + (r.body == big ? " same" : " different"));
          return;
        }
        (void)w.Write(big);
      },
      opts);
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
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of a megabyte.
    EXPECT_TRUE(got[i].body == big);
  }
  EXPECT_EQ(got[3].body, "1048576 same");  // exactly the body limit is allowed
}

TEST_F(H2Test, OversizedRequestsAreAnsweredByTheServer) {
  webutil::ServerOptions opts;
  opts.maxHeaderBytes = 4096;
  opts.maxBodyBytes = 1000;
  // Atomic because handlers of different streams can run at the same time on server threads.
  std::atomic<int> calls{0};
  Serve(
      [&](webutil::ResponseWriter& w, webutil::Request&) {
        ++calls;
        (void)w.Write("ran");
      },
      opts);
  auto c = Connect();
  ASSERT_TRUE(c);
  // With the limits at 1000 and 4096 bytes, the first body is one byte over, the second is larger
  // than a 64 KiB window and so still under way when refused, the third request fails on its
  // header, and the fourth is exactly at the limit.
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
  // The refused requests never reached the handler. This must be read before the next request,
  // which runs the handler again.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(Do(*c, {{.path = "/"}})[0].body, "ran");
}

TEST_F(H2Test, ManyStreamsOnOneConnection) {
  Serve(echo);
  auto c = Connect();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ServerMaxConcurrentStreams(), 100u);
  std::vector<H2Request> reqs;
  // 250 requests against an announced limit of 100 open streams: the later ones can start only as
  // earlier ones finish.
  for (int i = 0; i < 250; ++i) reqs.push_back({.path = "/" + std::to_string(i)});
  auto got = Do(*c, reqs);
  for (int i = 0; i < 250; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].status, 200);
    // The closing bar belongs to the prefix, as "/1" alone would also match the answer to "/10".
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
  // With fewer than n threads the waiting handlers would occupy them all and the last ones could
  // not start; two are spare.
  opts.threads = n + 2;
  Serve(
      [&](webutil::ResponseWriter& w, webutil::Request&) {
        std::unique_lock lock(mu);
        ++started;
        cv.notify_all();
        // The timeout makes a server that runs streams one by one fail with "alone" instead of
        // hanging the test.
        bool together = cv.wait_for(lock, std::chrono::seconds(10), [&] { return started >= n; });
        // Released before writing, so the other woken handlers can take the mutex and go on.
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
  // The query of the request is absent from the expected line: the log shows the path alone.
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
  // The frame announces 4 bytes, type 0 (DATA) and stream 0, so it is 9 + 4 = 13 bytes long. The
  // length is given explicitly because the literal would otherwise end at its first zero byte.
  lib::Error err = c->SendRawAndDrain(frame);
  EXPECT_OK(err);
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
  // The clock starts after the answer, when the connection has become idle. The close is due after
  // about 1 s; the 5 s bound leaves room for a slow machine.
  auto start = std::chrono::steady_clock::now();
  lib::Error err = c->SendRawAndDrain("");
  EXPECT_OK(err);
  EXPECT_TRUE(c->GotGoAway());
  EXPECT_EQ(c->GoAwayCode(), NGHTTP2_NO_ERROR);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(H2Test, TricklingBytesDoesNotHoldTheConnection) {
  webutil::ServerOptions opts;
  opts.idleTimeout = std::chrono::seconds(1);
  Serve(echo, opts);
  // The literal is split because a \x escape takes in all hex digits that follow, and "12345678"
  // would become part of the last one. Nine header bytes and eight of payload make 17.
  const std::string ping(
      "\x00\x00\x08\x06\x00\x00\x00\x00\x00"
      "12345678",
      17);
  struct row {
    std::string what;
    std::string bytes;  // sent one byte every 100 ms: 5 s or more in all
  };
  // The rows are 9 + 64 = 73 and 4 * 17 = 68 bytes, about 7 s each at ten bytes a second. No gap
  // between bytes comes near the 1 s idle limit, so a server that restarted its timer at every
  // byte would let both run to the end.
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
    ASSERT_OK(sent);
    // Fewer bytes sent than given means the server closed first.
    EXPECT_LT(*sent, r.bytes.size());
    EXPECT_TRUE(c->GotGoAway());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  }
  // The server goes on serving.
  auto d = Connect();
  ASSERT_TRUE(d);
  EXPECT_EQ(Do(*d, {{.path = "/"}})[0].status, 200);
}

TEST_F(H2Test, AStreamWhoseBodyIsLateIsResetWhileOthersKeepTheConnection) {
  // Stream 1 sends half its body and stops; other requests keep the connection busy. Stream 1
  // is answered and reset once the body time has passed, and the connection goes on.
  webutil::ServerOptions opts;
  opts.idleTimeout = std::chrono::seconds(2);
  opts.bodyTimeout = std::chrono::milliseconds(800);
  Serve(echo, opts);
  rawH2 c(srv->Port(), srv->ca.RootPEM());
  ASSERT_TRUE(c.ok());
  // Announces 100 bytes and, with the next line, delivers 50 without END_STREAM, so the server is
  // left waiting for the rest.
  c.Headers(1, postFields(100), false);
  c.Data(1, std::string(50, 'x'), false);
  const auto start = std::chrono::steady_clock::now();
  // Client streams have odd ids that must rise; 1 is taken.
  std::int32_t next = 3;
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2500)) {
    // A fresh request at least every 250 ms or so keeps the connection away from its 2 s idle
    // limit, so what ends stream 1 is the body timeout.
    c.Headers(next, getFields, true);
    next += 2;
    c.Pump(std::chrono::milliseconds(250));
    if (std::count(c.resets.begin(), c.resets.end(), 1) > 0) break;
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(std::count(c.resets.begin(), c.resets.end(), 1), 1);
  EXPECT_EQ(std::count(c.answered.begin(), c.answered.end(), 1), 1);  // 408
  // The clock started after the body's first half was sent, so a little less than 800 ms is
  // accepted.
  EXPECT_GE(took, std::chrono::milliseconds(700));
  EXPECT_LT(took, std::chrono::milliseconds(2400));
  EXPECT_FALSE(c.goAway);
  // The loop raises next before it can break, so this id is still unused.
  c.Headers(next, getFields, true);
  c.Pump(std::chrono::milliseconds(500));
  EXPECT_EQ(std::count(c.answered.begin(), c.answered.end(), next), 1);
}

TEST_F(H2Test, AnUnfinishedHeaderBlockEndsTheConnection) {
  webutil::ServerOptions opts;
  opts.headerTimeout = std::chrono::milliseconds(500);
  Serve(echo, opts);
  rawH2 c(srv->Port(), srv->ca.RootPEM());
  ASSERT_TRUE(c.ok());
  // A HEADERS frame without END_HEADERS: the block would go on in CONTINUATION frames.
  c.Write(std::string("\x00\x00\x01\x01\x00\x00\x00\x00\x01\x82", 10));
  // The frame above has one payload byte and no flags, so the block stays open. Four times the
  // header timeout is allowed, and Pump returns sooner once the server closes.
  c.Pump(std::chrono::milliseconds(2000));
  EXPECT_TRUE(c.goAway);
}

TEST_F(H2Test, HeldBodiesGiveTheirMemoryBack) {
  // As over HTTP/1.1: many connections each hold a body one byte short of the limit, then go.
  if (!webtest::MeasurableRSS) GTEST_SKIP() << "a sanitizer's allocator keeps freed memory";
  constexpr int n = 300;
  webutil::ServerOptions opts;
  // All n connections come from this one host, so a per-address cap would bear on the whole flood.
  opts.maxUntrustedPerAddr = 0;
  Serve(echo, opts);
  const std::size_t limit = opts.maxBodyBytes;
  {
    // One complete request before the baseline, so that memory the process takes on first use is
    // not counted as growth. The block closes the connection before the measurement.
    rawH2 warm(srv->Port(), srv->ca.RootPEM());
    warm.Headers(1, postFields(10), false);
    warm.Data(1, std::string(10, 'x'), true);
    warm.Pump(std::chrono::milliseconds(300));
  }
  const std::size_t before = webtest::RSSBytes();
  std::size_t during = 0;
  {
    // The inner scope closes every connection at its end; the memory is measured once inside it
    // and once after.
    std::vector<std::unique_ptr<rawH2>> flood;
    for (int i = 0; i < n; ++i) {
      flood.push_back(std::make_unique<rawH2>(srv->Port(), srv->ca.RootPEM()));
      // The client's window is 64 KiB less one byte: one short of the limit fits.
      flood.back()->Headers(1, postFields(limit), false);
      // The missing last byte keeps the server holding each body without being able to hand it to
      // the handler.
      flood.back()->Data(1, std::string(limit - 1, 'b'), false);
    }
    during = webtest::RSSOnceSettled();
  }
  const std::size_t after = webtest::RSSBackWithin(before, 8 * 1024 * 1024);
  // The bound checked next allows 300 * 256 KiB = 75 MiB for connection buffers on top of the body
  // memory limit.
  webtest::PrintRSS(before, during, after, fmt::format("{} held bodies", n));
  // Each connection's own buffers (and, here, the client's) come on top of the bodies.
  EXPECT_LT(during, before + opts.maxBodyMemory + std::size_t{n} * 256 * 1024);
  EXPECT_LT(after, before + 8 * 1024 * 1024);  // TLS leaves a little more behind
}

// Answers that come later: each stream's handler defers, and the test answers through the
// handles from threads of its own while the streams wait.

TEST_F(H2Test, DeferredAnswersComeInAnyOrderOnOneConnection) {
  constexpr int streams = 50;
  webtest::Holder holder;
  lib::CapturedLog log;
  Serve(webutil::WithLogging(holder.Handler()));
  auto c = Connect();
  ASSERT_TRUE(c);
  std::vector<H2Request> reqs;
  for (int i = 0; i < streams; ++i) reqs.push_back({.path = "/" + std::to_string(i)});
  // Do returns when the answers are in, so they have to be given from another thread.
  std::thread answerer([&] {
    if (!holder.WaitHeld(streams)) return ADD_FAILURE() << "not all streams were held";
    std::vector<webtest::Holder::held> all;
    // Handles come in the order the handlers ran, which need not be the request order. Each is
    // answered with its own path, so the client side can tell a mixed-up stream.
    for (int i = 0; i < streams; ++i) all.push_back(holder.Take());
    EXPECT_FALSE(log.Contains("HTTP/2.0\""));  // nothing is logged before its answer
    // Last first, from two threads.
    std::thread other([&] {
      // This thread takes the odd indices from 49 down to 1, the other loop the even ones from 48
      // to 0, so each handle is answered once.
      for (int i = streams - 1; i >= 0; i -= 2)
        EXPECT_TRUE(webtest::Answer(*all[i].handle, 200, all[i].path));
    });
    for (int i = streams - 2; i >= 0; i -= 2)
      EXPECT_TRUE(webtest::Answer(*all[i].handle, 200, all[i].path));
    // The thread reads all by reference and must end before the vector does.
    other.join();
  });
  std::vector<H2Response> got = Do(*c, reqs);
  answerer.join();
  for (int i = 0; i < streams; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].status, 200);
    EXPECT_EQ(got[i].body, reqs[i].path);
  }
  // The body "/7" is two bytes long, hence the 2 after the status.
  EXPECT_TRUE(log.Contains("\"GET /7 HTTP/2.0\" 200 2 "));
  // The connection goes on with ordinary requests.
  std::thread late([&] {
    // The count goes on from the 50 requests already held and taken, so the next one is number 51.
    if (holder.WaitHeld(streams + 1)) webtest::Answer(*holder.Take().handle, 204, "");
  });
  EXPECT_EQ(Do(*c, {{.path = "/after"}})[0].status, 204);
  late.join();
}

TEST_F(H2Test, AResetStreamOrAClosedConnectionFreesItsHeldRequest) {
  webtest::Holder holder;
  Serve(holder.Handler());
  rawH2 raw(srv->Port(), srv->ca.RootPEM());
  ASSERT_TRUE(raw.ok());
  // The streams' handlers run concurrently, so they are told apart by path, not by order.
  std::vector<std::pair<std::string, std::string>> fields3 = getFields;
  fields3[2].second = "/3";
  raw.Headers(1, getFields, true);
  raw.Headers(3, fields3, true);
  ASSERT_TRUE(holder.WaitHeld(2));
  webtest::Holder::held one = holder.Take(), three = holder.Take();
  // Afterwards one belongs to stream 1 and three to stream 3, whichever handler ran first.
  if (one.path == "/3") std::swap(one, three);
  raw.Reset(1);
  // The reset takes time to arrive; answering without this wait could still succeed.
  ASSERT_TRUE(holder.WaitGone(1));
  EXPECT_FALSE(webtest::Answer(*one.handle, 200, "too late"));
  raw.Pump(std::chrono::milliseconds(50));
  // Stream 3 is still held, so no stream at all may have been answered at this point.
  EXPECT_TRUE(raw.answered.empty());
  raw.Close();
  ASSERT_TRUE(holder.WaitGone(2));
  EXPECT_FALSE(webtest::Answer(*three.handle, 200, "too late"));
}

TEST_F(H2Test, ShutdownWithHeldStreamsTellsTheirHolders) {
  webtest::Holder holder;
  Serve(holder.Handler());
  rawH2 raw(srv->Port(), srv->ca.RootPEM());
  ASSERT_TRUE(raw.ok());
  raw.Headers(1, getFields, true);
  raw.Headers(3, getFields, true);
  ASSERT_TRUE(holder.WaitHeld(2));
  // Destroying the server is the shutdown under test. The next line reads the count without
  // waiting, so the holders must have been told before the destructor returned.
  srv.reset();
  EXPECT_EQ(holder.Gone(), 2u);
  // The handles outlive the server, and answering through them must fail cleanly.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(webtest::Answer(*holder.Take().handle, 200, "x"));
}

// A shared body larger than the client's window goes out whole, on each of several streams; a
// HEAD request gets its length alone.
TEST_F(H2Test, ASharedBodyIsSentWholeOnEveryStream) {
  auto doc = std::make_shared<const std::string>(200 * 1024, 'd');
  // The handler holds doc by value and so keeps a reference of its own to the body; the test uses
  // the same string for comparison.
  Serve([doc](webutil::ResponseWriter& w, webutil::Request&) { (void)w.WriteShared(doc); });
  auto c = Connect();
  ASSERT_TRUE(c);
  std::vector<H2Response> got = Do(*c, {{}, {}, {.method = "HEAD"}});
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i].status, 200);
    EXPECT_EQ(got[i].body, *doc);
  }
  EXPECT_EQ(got[2].headers.Get("content-length"), std::to_string(doc->size()));
  EXPECT_EQ(got[2].body, "");
}

}  // namespace
