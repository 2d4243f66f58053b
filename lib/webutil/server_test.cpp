#include "lib/webutil/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "lib/base/basetest/error_matchers.hpp"
#include "lib/base/basetest/temp_dir.hpp"
#include "lib/base/log.hpp"
#include "lib/base/panic.hpp"
#include "lib/webutil/logging.hpp"
#include "lib/webutil/webtest/client.hpp"
#include "lib/webutil/webtest/holder.hpp"
#include "lib/webutil/webtest/rss.hpp"

namespace {

using testing::HasSubstr;
using testing::StartsWith;

// ServerTest serves one handler on a free loopback port with a few threads.
class ServerTest : public testing::Test {
 protected:
  void Serve(webutil::Handler h, webutil::ServerOptions opts = {}) {
    if (opts.threads == 0) opts.threads = 4;
    auto srv = webutil::HTTPServer::Listen("127.0.0.1:0", std::move(h), opts);
    ASSERT_OK(srv);
    server = std::move(*srv);
    serving = std::thread([this, s = server.get()] { serveErr = s->Serve(); });
  }
  void TearDown() override {
    server.reset();  // shuts down and waits for Serve to return
    if (serving.joinable()) serving.join();
    EXPECT_OK(serveErr);
  }
  std::unique_ptr<webtest::Client> Connect() {
    auto c = webtest::Client::Connect(server->Port());
    EXPECT_OK(c);
    return c.ok() ? std::move(*c) : nullptr;
  }

  std::unique_ptr<webutil::HTTPServer> server;
  std::thread serving;
  lib::Error serveErr;
};

// rawConn is a client socket to 127.0.0.1 from a loopback source address of the test's choice,
// for clients that send nothing, or half a request, or many at once.
class rawConn {
 public:
  rawConn(std::uint16_t port, const char* from = "127.0.0.1") {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    dst.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
      ADD_FAILURE() << "connect from " << from << ": " << std::strerror(errno);
    }
  }
  ~rawConn() { ::close(fd); }
  rawConn(const rawConn&) = delete;
  rawConn& operator=(const rawConn&) = delete;

  void Send(std::string_view bytes) {
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Read collects what the server sends until a whole answer has come, the server ends the
  // connection or d passes; Ended tells whether it ended.
  std::string Read(std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    std::string got;
    while (!ended && !complete(got)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[16384];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ended = true;
        break;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  bool EndedWithin(std::chrono::milliseconds d) {
    Read(d);
    return ended;
  }
  bool Ended() const { return ended; }

 private:
  static bool complete(const std::string& got) {
    std::size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::size_t cl = got.find("Content-Length: ");
    std::size_t length = cl < end ? std::strtoul(got.c_str() + cl + 16, nullptr, 10) : 0;
    return got.size() >= end + 4 + length;
  }

  int fd = -1;
  bool ended = false;
};

// servedConn opens connections from `from` and sends request on each until one is answered
// with 200, or until the deadline has passed (then it returns null). A server that has just seen
// other connections close may refuse a new one until it has counted them out.
std::unique_ptr<rawConn> servedConn(std::uint16_t port, const char* from,
                                    const std::string& request,
                                    std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    auto c = std::make_unique<rawConn>(port, from);
    c->Send(request);
    if (c->Read(std::chrono::milliseconds(1000)).starts_with("HTTP/1.1 200 ")) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return nullptr;
}

// echo answers with the request as the handler saw it.
void echo(webutil::ResponseWriter& w, webutil::Request& r) {
  w.Headers().Set("Content-Type", "text/plain");
  (void)w.Write(r.method + "|" + r.target + "|" + r.path + "|" + r.rawQuery + "|" + r.proto + "|" +
                r.host + "|" + r.header.Get("X-Test") + "|" + r.body);
}

TEST_F(ServerTest, KeepsTheConnectionForTheNextRequest) {
  Serve(echo);
  auto c = Connect();
  auto r1 = c->Do("GET", "/a%20b/?x=1%202", {{"X-Test", "one"}});
  ASSERT_OK(r1);
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->body, "GET|/a%20b/?x=1%202|/a b/|x=1%202|HTTP/1.1|127.0.0.1:" +
                          std::to_string(server->Port()) + "|one|");
  EXPECT_EQ(r1->Header("Connection"), "");
  EXPECT_THAT(r1->Header("Date"), testing::EndsWith(" GMT"));
  EXPECT_EQ(r1->Header("Content-Length"), std::to_string(r1->body.size()));

  auto r2 = c->Do("POST", "/form", {}, "a=1");
  ASSERT_OK(r2);
  EXPECT_THAT(r2->body, StartsWith("POST|/form|/form||HTTP/1.1|"));
  EXPECT_THAT(r2->body, testing::EndsWith("|a=1"));
}

TEST_F(ServerTest, ClosesWhenTheClientAsksOrSpeaksHTTP10) {
  Serve(echo);
  struct row {
    std::string request;
    std::string wantConnection;
    bool wantClosed;
  };
  const row rows[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "close", true},
      {"GET / HTTP/1.0\r\n\r\n", "close", true},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", false},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.request);
    auto c = Connect();
    ASSERT_OK(c->SendRaw(r.request));
    auto resp = c->ReadResponse();
    ASSERT_OK(resp);
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->Header("Connection"), r.wantConnection);
    if (r.wantClosed) {
      EXPECT_TRUE(c->Closed());
    } else {
      EXPECT_OK(c->Do("GET", "/again")) << "connection not kept";
    }
  }
}

TEST_F(ServerTest, HandlerConnectionCloseEndsTheConnection) {
  Serve([](webutil::ResponseWriter& w, webutil::Request&) {
    w.Headers().Set("Connection", "close");
    (void)w.Write("bye");
  });
  auto c = Connect();
  auto r = c->Do("GET", "/");
  ASSERT_OK(r);
  EXPECT_EQ(r->body, "bye");
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(c->Closed());
}

TEST_F(ServerTest, ConcurrentRequestsAreServedWhileOneHandlerBlocks) {
  std::mutex mu;
  std::condition_variable cv;
  bool blocked = false, release = false;
  Serve([&](webutil::ResponseWriter& w, webutil::Request& r) {
    if (r.path == "/block") {
      std::unique_lock lock(mu);
      blocked = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    (void)w.Write(r.path);
  });

  auto slow = Connect();
  ASSERT_OK(slow->SendRaw("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return blocked; }));
  }

  // While that handler holds its thread, other connections are answered, several at once.
  std::vector<std::thread> clients;
  std::vector<std::string> bodies(8);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    clients.emplace_back([&, i] {
      auto c = webtest::Client::Connect(server->Port());
      if (!c.ok()) return;
      for (int k = 0; k < 5; ++k) {
        auto r = (*c)->Do("GET", "/fast/" + std::to_string(i));
        if (r.ok()) bodies[i] = r->body;
      }
    });
  }
  for (auto& t : clients) t.join();
  for (std::size_t i = 0; i < bodies.size(); ++i)
    EXPECT_EQ(bodies[i], "/fast/" + std::to_string(i));

  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  auto r = slow->ReadResponse();
  ASSERT_OK(r);
  EXPECT_EQ(r->body, "/block");
}

TEST_F(ServerTest, HeadSendsTheLengthWithoutTheBody) {
  Serve([](webutil::ResponseWriter& w, webutil::Request&) { (void)w.Write("<!DOCTYPE html>hi"); });
  auto c = Connect();
  auto r = c->Do("HEAD", "/");
  ASSERT_OK(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Length"), "17");
  EXPECT_EQ(r->Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r->body, "");
  // Nothing of a body follows: the next answer on the connection reads cleanly.
  auto r2 = c->Do("GET", "/");
  ASSERT_OK(r2);
  EXPECT_EQ(r2->body, "<!DOCTYPE html>hi");
}

TEST_F(ServerTest, AnswersWhatTheHandlerWrote) {
  struct row {
    std::string path;
    int wantStatus;
    std::string wantType;  // "-" for no Content-Type at all
    std::string wantLength;
    std::string wantBody;
  };
  Serve([](webutil::ResponseWriter& w, webutil::Request& r) {
    if (r.path == "/nothing") return;
    if (r.path == "/html") (void)w.Write("  <html><body>x</body></html>");
    if (r.path == "/text") (void)w.Write("plain words\n");
    if (r.path == "/binary") (void)w.Write(std::string("\x00\x01\x02", 3));
    if (r.path == "/typed") {
      w.Headers().Set("Content-Type", "application/json");
      (void)w.Write("<html>");
    }
    if (r.path == "/created") {
      w.WriteHeader(201);
      w.Headers().Set("X-Late", "dropped");  // after the status: not sent
    }
    if (r.path == "/nocontent") {
      w.WriteHeader(204);
      (void)w.Write("never sent");
    }
    if (r.path == "/odd") w.WriteHeader(599);
  });
  const row rows[] = {
      {"/nothing", 200, "-", "0", ""},
      {"/html", 200, "text/html; charset=utf-8", "29", "  <html><body>x</body></html>"},
      {"/text", 200, "text/plain; charset=utf-8", "12", "plain words\n"},
      {"/binary", 200, "application/octet-stream", "3", std::string("\x00\x01\x02", 3)},
      {"/typed", 200, "application/json", "6", "<html>"},
      {"/created", 201, "-", "0", ""},
      {"/nocontent", 204, "-", "", ""},
      {"/odd", 599, "-", "0", ""},
  };
  auto c = Connect();
  for (const row& w : rows) {
    SCOPED_TRACE(w.path);
    auto r = c->Do("GET", w.path);
    ASSERT_OK(r);
    EXPECT_EQ(r->status, w.wantStatus);
    EXPECT_EQ(r->Header("Content-Type"), w.wantType == "-" ? "" : w.wantType);
    EXPECT_EQ(r->Header("Content-Length"), w.wantLength);
    EXPECT_EQ(r->Header("X-Late"), "");
    EXPECT_EQ(r->body, w.wantBody);
  }
}

TEST_F(ServerTest, RefusesBadRequestsInPlainTextAndCloses) {
  webutil::ServerOptions opts;
  opts.maxHeaderBytes = 4096;
  opts.maxBodyBytes = 1000;
  bool ran = false;
  Serve(
      [&](webutil::ResponseWriter& w, webutil::Request&) {
        ran = true;
        (void)w.Write("ran");
      },
      opts);
  struct row {
    std::string name;
    std::string request;
    int wantStatus;
    std::string wantBody;
  };
  const row rows[] = {
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", 400, "400 Bad Request"},
      {"absolute target", "GET http://example.com/ HTTP/1.1\r\nHost: x\r\n\r\n", 400,
       "400 Bad Request"},
      {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 400, "400 Bad Request"},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, "400 Bad Request"},
      {"bad content length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: x\r\n\r\n", 400,
       "400 Bad Request"},
      {"huge header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n",
       431, "431 Request Header Fields Too Large"},
      {"huge body",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'), 413,
       "413 Request Entity Too Large"},
      {"huge chunked body",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" +
           std::string(2000, 'b') + "\r\n0\r\n\r\n",
       413, "413 Request Entity Too Large"},
      // Chunk lines and trailers are held whole until they end: they may not grow without end.
      {"huge chunk extension",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
           std::string(200000, 'e'),
       413, "413 Request Entity Too Large"},
      // A body whose end cannot be found would be read as the start of the next request.
      {"transfer coding other than chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET / HTTP/1.1\r\n\r\n", 400,
       "400 Bad Request"},
      {"chunked not the last coding",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n", 400,
       "400 Bad Request"},
      {"huge trailer",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " +
           std::string(200000, 't'),
       413, "413 Request Entity Too Large"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = Connect();
    ASSERT_OK(c->SendRaw(r.request));
    auto resp = c->ReadResponse();
    ASSERT_OK(resp);
    EXPECT_EQ(resp->status, r.wantStatus);
    EXPECT_EQ(resp->body, r.wantBody);
    EXPECT_EQ(resp->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(resp->Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(resp->Header("Connection"), "close");
    EXPECT_TRUE(c->Closed());
  }
  EXPECT_FALSE(ran);

  // The limits are the largest sizes still taken.
  auto c = Connect();
  auto ok = c->Do("POST", "/", {}, std::string(1000, 'b'));
  ASSERT_OK(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST_F(ServerTest, SendsContinueBeforeReadingAnExpectedBody) {
  Serve(echo);
  auto c = Connect();
  ASSERT_OK(c->SendRaw(
      "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  auto cont = c->ReadResponse();
  ASSERT_OK(cont);
  EXPECT_EQ(cont->status, 100);
  ASSERT_OK(c->SendRaw("data"));
  auto r = c->ReadResponse();
  ASSERT_OK(r);
  EXPECT_THAT(r->body, testing::EndsWith("|data"));
}

TEST_F(ServerTest, ClientLeavingInTheMiddleOfALargeAnswerHarmsNoOne) {
  // static: the last handler may still be copying it when the test body ends
  static const std::string big(32 << 20, 'x');
  Serve([&](webutil::ResponseWriter& w, webutil::Request& r) {
    if (r.path == "/big") {
      (void)w.Write(big);
      return;
    }
    (void)w.Write("small");
  });
  auto other = Connect();
  for (int i = 0; i < 3; ++i) {
    {
      // This client asks for 32 MiB and hangs up at once: the server's writes then meet a
      // closed connection (EPIPE or a reset), which must not raise SIGPIPE.
      auto leaver = Connect();
      ASSERT_OK(leaver->SendRaw("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto r = other->Do("GET", "/small");
    ASSERT_OK(r);
    EXPECT_EQ(r->body, "small");
  }
}

TEST_F(ServerTest, IdleConnectionsAreClosed) {
  // The idle time runs until a request's first byte; from there its header block has the
  // header time. The idle time is well beyond the header time, so that a loaded machine's late
  // close still tells the two apart.
  webutil::ServerOptions opts;
  opts.idleTimeout = std::chrono::seconds(3);
  opts.headerTimeout = std::chrono::milliseconds(400);
  Serve(echo, opts);
  struct row {
    std::string what;
    std::string sent;
    std::chrono::milliseconds openUntil, closedBy;
  };
  const row rows[] = {
      {"silent", "", std::chrono::milliseconds(2500), std::chrono::milliseconds(10000)},
      // Closed by the header time, before the idle time could close it.
      {"half a request", "GET / HTT", std::chrono::milliseconds(200),
       std::chrono::milliseconds(2500)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    rawConn c(server->Port());
    if (!r.sent.empty()) c.Send(r.sent);
    EXPECT_FALSE(c.EndedWithin(r.openUntil));
    EXPECT_TRUE(c.EndedWithin(r.closedBy - r.openUntil));
  }
}

TEST_F(ServerTest, TricklingClientsAreClosedAfterTheHeaderOrBodyTime) {
  // The header and body times bound the whole header block and the whole body, not the gap
  // between two bytes: a client that sends a byte every 100 ms holds its connection no longer.
  webutil::ServerOptions opts;
  opts.idleTimeout = std::chrono::seconds(1);
  opts.headerTimeout = std::chrono::seconds(1);
  opts.bodyTimeout = std::chrono::seconds(1);
  Serve(echo, opts);
  struct row {
    std::string what;
    std::string head;     // sent at once
    std::string trickle;  // then one byte every 100 ms: 5 s or more in all
  };
  const row rows[] = {
      {"header block", "",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(40, 'a') + "\r\n\r\n"},
      {"body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 60\r\n\r\n", std::string(60, 'b')},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    auto c = Connect();
    const auto start = std::chrono::steady_clock::now();
    if (!r.head.empty()) {
      ASSERT_OK(c->SendRaw(r.head));
    }
    std::size_t sent = 0;
    for (; sent < r.trickle.size() && !c->Closed(); ++sent) {
      if (c->SendRaw(r.trickle.substr(sent, 1))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_LT(sent, r.trickle.size());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
  auto c = Connect();
  auto resp = c->Do("GET", "/after");
  ASSERT_OK(resp);
  EXPECT_EQ(resp->status, 200);
}

TEST_F(ServerTest, APanicInAHandlerAnswers500AndTheServerGoesOn) {
  lib::CapturedLog log;
  Serve([](webutil::ResponseWriter& w, webutil::Request& r) {
    if (r.path == "/panic") {
      (void)w.Write("partial");
      throw lib::Panic("broken invariant");
    }
    (void)w.Write("fine");
  });
  auto c = Connect();
  auto r = c->Do("GET", "/panic");
  ASSERT_OK(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "broken invariant\n");
  EXPECT_TRUE(log.Contains("broken invariant"));
  auto r2 = c->Do("GET", "/");
  ASSERT_OK(r2);
  EXPECT_EQ(r2->body, "fine");
}

TEST_F(ServerTest, FieldValuesCannotBreakIntoNewFields) {
  Serve([](webutil::ResponseWriter& w, webutil::Request&) {
    w.Headers().Set("Location", "/x\r\nX-Injected: 1");
    w.Headers().Set("Bad Name", "v");
    w.WriteHeader(303);
  });
  auto c = Connect();
  auto r = c->Do("GET", "/");
  ASSERT_OK(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->Header("Location"), "/x  X-Injected: 1");
  EXPECT_EQ(r->Header("X-Injected"), "");
  EXPECT_EQ(r->Header("Bad Name"), "");
}

TEST(HTTPServer, ListensOnAllInterfacesAndShowsIPv4ClientsAsIPv4) {
  auto srv = webutil::HTTPServer::Listen(
      ":0", [](webutil::ResponseWriter& w, webutil::Request& r) { (void)w.Write(r.remoteAddr); });
  ASSERT_OK(srv);
  std::thread t([&] { (void)(*srv)->Serve(); });
  auto c = webtest::Client::Connect((*srv)->Port());
  ASSERT_OK(c);
  auto r = (*c)->Do("GET", "/");
  ASSERT_OK(r);
  EXPECT_THAT(r->body, StartsWith("127.0.0.1:"));
  (*srv)->Shutdown();
  t.join();
}

TEST(HTTPServer, ShutdownEndsServeAndClosesConnections) {
  auto srv = webutil::HTTPServer::Listen(
      "127.0.0.1:0", [](webutil::ResponseWriter& w, webutil::Request&) { (void)w.Write("x"); });
  ASSERT_OK(srv);
  lib::Error err = lib::Error::New("not returned");
  std::thread t([&] { err = (*srv)->Serve(); });
  auto c = webtest::Client::Connect((*srv)->Port());
  ASSERT_OK(c);
  ASSERT_OK((*c)->Do("GET", "/"));
  (*srv)->Shutdown();
  (*srv)->Shutdown();  // twice is harmless
  t.join();
  EXPECT_OK(err);
  EXPECT_TRUE((*c)->Closed());
}

TEST(HTTPServer, ListenErrorsNameTheAddress) {
  auto first = webutil::HTTPServer::Listen("127.0.0.1:0", nullptr);
  ASSERT_OK(first);
  std::string taken = "127.0.0.1:" + std::to_string((*first)->Port());
  struct row {
    std::string addr;
    std::string want;
  };
  const row rows[] = {
      {taken, "listen tcp " + taken + ": Address already in use"},
      {"127.0.0.1", "listen tcp 127.0.0.1: missing port in address"},
      {"127.0.0.1:no-such-service", "listen tcp 127.0.0.1:no-such-service: "},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.addr);
    auto srv = webutil::HTTPServer::Listen(r.addr, nullptr);
    ASSERT_THAT(srv, testing::Not(basetest::IsOk()));
    EXPECT_THAT(srv.error().Text(), StartsWith(r.want));
  }
}

TEST(HTTPServer, ResolvesServiceNames) {
  // Binding port 80 needs privileges; resolving the name does not, so either outcome names it.
  auto srv = webutil::HTTPServer::Listen("127.0.0.1:http", nullptr);
  if (srv.ok()) {
    EXPECT_EQ((*srv)->Port(), 80);
  } else {
    EXPECT_THAT(srv.error().Text(), StartsWith("listen tcp 127.0.0.1:http: "));
    EXPECT_THAT(srv.error().Text(), testing::Not(HasSubstr("not found")));
  }
}

TEST_F(ServerTest, BodiesOverTheLimitAreRefusedBeforeTheyAreSent) {
  std::atomic<int> ran{0};
  Serve([&](webutil::ResponseWriter& w, webutil::Request& r) {
    ++ran;
    (void)w.Write(std::to_string(r.body.size()));
  });
  const std::size_t limit = webutil::ServerOptions{}.maxBodyBytes;
  ASSERT_EQ(limit, 64u * 1024);
  struct row {
    std::string what;
    std::string head;
    std::string body;  // sent after the answer to the head has had its time
    std::string want;  // the answer starts with it
  };
  const row rows[] = {
      {"declared one byte over",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(limit + 1) + "\r\n\r\n",
       "", "HTTP/1.1 413 "},
      {"declared huge", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n", "",
       "HTTP/1.1 413 "},
      {"exactly the limit",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(limit) + "\r\n\r\n",
       std::string(limit, 'b'), "HTTP/1.1 200 "},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    rawConn c(server->Port());
    c.Send(r.head);
    std::string got = c.Read(std::chrono::milliseconds(300));
    if (!r.body.empty()) {
      EXPECT_EQ(got, "");  // the server waits for the body
      c.Send(r.body);
      got = c.Read(std::chrono::milliseconds(2000));
    }
    EXPECT_THAT(got, StartsWith(r.want));
  }
  EXPECT_EQ(ran.load(), 1);
}

TEST_F(ServerTest, BodyMemoryIsBoundedAcrossConnections) {
  // Three bodies of 1000 bytes fill the server's share; a fourth is refused until one of them
  // has been handled. A chunked body counts as the largest body.
  webutil::ServerOptions opts;
  opts.maxBodyBytes = 1000;
  opts.maxBodyMemory = 3000;
  Serve(echo, opts);
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n";
  std::vector<std::unique_ptr<rawConn>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<rawConn>(server->Port()));
    held.back()->Send(head + std::string(10, 'a'));
  }
  EXPECT_EQ(held[0]->Read(std::chrono::milliseconds(200)), "");
  rawConn refused(server->Port());
  refused.Send(head);
  EXPECT_THAT(refused.Read(std::chrono::milliseconds(1000)),
              StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  rawConn chunked(server->Port());
  chunked.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_THAT(chunked.Read(std::chrono::milliseconds(1000)), StartsWith("HTTP/1.1 503 "));

  held[0]->Send(std::string(990, 'a'));
  EXPECT_THAT(held[0]->Read(std::chrono::milliseconds(1000)), StartsWith("HTTP/1.1 200 "));
  rawConn next(server->Port());
  next.Send(head + std::string(1000, 'c'));
  EXPECT_THAT(next.Read(std::chrono::milliseconds(1000)), StartsWith("HTTP/1.1 200 "));
}

TEST_F(ServerTest, HeldBodiesGiveTheirMemoryBack) {
  // Many connections each hold a body one byte short of the limit, then go. The server's
  // memory grows by no more than its share of body memory and the connections' buffers, and is
  // given back once they have gone.
  if (!webtest::MeasurableRSS) GTEST_SKIP() << "a sanitizer's allocator keeps freed memory";
  constexpr int n = 600;  // more than the body memory holds: some of them are refused
  webutil::ServerOptions opts;
  opts.maxUntrustedPerAddr = 0;
  Serve(echo, opts);
  const std::size_t limit = opts.maxBodyBytes;
  const std::string head =
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(limit) + "\r\n\r\n";
  const std::string part = head + std::string(limit - 1, 'b');
  {
    rawConn warm(server->Port());
    warm.Send(head + std::string(limit, 'b'));
    EXPECT_THAT(warm.Read(std::chrono::milliseconds(2000)), StartsWith("HTTP/1.1 200 "));
  }
  const std::size_t before = webtest::RSSBytes();
  std::size_t during = 0;
  {
    std::vector<std::unique_ptr<rawConn>> flood;
    for (int i = 0; i < n; ++i) {
      flood.push_back(std::make_unique<rawConn>(server->Port()));
      flood.back()->Send(part);
    }
    // The server has read what it takes once its memory stops growing.
    during = webtest::RSSOnceSettled();
  }
  const std::size_t after = webtest::RSSBackWithin(before, 4 * 1024 * 1024);
  webtest::PrintRSS(before, during, after, fmt::format("{} held bodies", n));
  // Each connection's own buffers (and, here, the client's) come on top of the bodies.
  EXPECT_LT(during, before + opts.maxBodyMemory + std::size_t{n} * 256 * 1024);
  EXPECT_LT(after, before + 4 * 1024 * 1024);
  // And the server still takes bodies.
  rawConn last(server->Port());
  last.Send(head + std::string(limit, 'b'));
  EXPECT_THAT(last.Read(std::chrono::milliseconds(2000)), StartsWith("HTTP/1.1 200 "));
}

TEST_F(ServerTest, ConnectionsWithoutCredentialsAreLimitedPerAddress) {
  webutil::ServerOptions opts;
  opts.maxUntrustedPerAddr = 3;
  Serve(
      [](webutil::ResponseWriter& w, webutil::Request& r) {
        if (r.path == "/trust") webutil::MarkTrusted(r);
        (void)w.Write("ok");
      },
      opts);
  lib::CapturedLog log;
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string trust = "GET /trust HTTP/1.1\r\nHost: x\r\n\r\n";
  {
    std::vector<std::unique_ptr<rawConn>> idle;
    for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<rawConn>(server->Port()));
    // A fourth and a fifth from the same address are closed at once; other addresses are
    // served.
    for (int i = 0; i < 2; ++i) {
      rawConn over(server->Port());
      over.Send(get);
      EXPECT_EQ(over.Read(std::chrono::milliseconds(1000)), "");
      EXPECT_TRUE(over.Ended());
    }
    rawConn other(server->Port(), "127.0.0.2");
    other.Send(get);
    EXPECT_THAT(other.Read(std::chrono::milliseconds(500)), StartsWith("HTTP/1.1 200 "));
    EXPECT_FALSE(idle[0]->EndedWithin(std::chrono::milliseconds(10)));
  }
  const std::vector<std::string> lines = log.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "http: 127.0.0.1 has 3 connections open without credentials: refusing more"),
            1);

  // Connections that a handler marked trusted count no more: many nodes behind one address.
  // The first is served once the server has counted the idle ones out.
  std::vector<std::unique_ptr<rawConn>> nodes;
  nodes.push_back(servedConn(server->Port(), "127.0.0.1", trust, std::chrono::seconds(5)));
  ASSERT_NE(nodes.back(), nullptr) << "the idle connections were never counted out";
  for (int i = 1; i < 10; ++i) {
    nodes.push_back(std::make_unique<rawConn>(server->Port()));
    nodes.back()->Send(trust);
    EXPECT_THAT(nodes.back()->Read(std::chrono::milliseconds(1000)), StartsWith("HTTP/1.1 200 "));
  }
  std::vector<std::unique_ptr<rawConn>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<rawConn>(server->Port()));
  rawConn over(server->Port());
  over.Send(get);
  EXPECT_EQ(over.Read(std::chrono::milliseconds(1000)), "");
  for (auto& c : nodes) {
    c->Send(get);
    EXPECT_THAT(c->Read(std::chrono::milliseconds(1000)), StartsWith("HTTP/1.1 200 "));
  }
}

TEST_F(ServerTest, AllConnectionsAreLimited) {
  webutil::ServerOptions opts;
  opts.maxConns = 4;
  opts.maxUntrustedPerAddr = 0;
  Serve(echo, opts);
  lib::CapturedLog log;
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<rawConn>> open;
  for (int i = 0; i < 4; ++i) {
    open.push_back(std::make_unique<rawConn>(server->Port(), i % 2 ? "127.0.0.2" : "127.0.0.3"));
  }
  rawConn over(server->Port(), "127.0.0.4");
  over.Send(get);
  EXPECT_EQ(over.Read(std::chrono::milliseconds(1000)), "");
  EXPECT_TRUE(over.Ended());
  EXPECT_THAT(log.Lines(),
              testing::Contains("http: 4 connections open, the limit: refusing new ones"));
  open.pop_back();
  EXPECT_NE(servedConn(server->Port(), "127.0.0.4", get, std::chrono::seconds(5)), nullptr)
      << "a closed connection did not make room for a new one";
}

TEST_F(ServerTest, IdleConnectionsCloseSoonerNearALimit) {
  // Near its address's limit, the connections without credentials that have waited for their
  // next request longer than the short idle time are closed; one that has shown them, and other
  // addresses, keep the long one.
  webutil::ServerOptions opts;
  opts.maxUntrustedPerAddr = 4;
  opts.idleTimeout = std::chrono::seconds(60);
  opts.busyIdleTimeout = std::chrono::seconds(1);
  Serve(
      [](webutil::ResponseWriter& w, webutil::Request& r) {
        if (r.path == "/trust") webutil::MarkTrusted(r);
        (void)w.Write("ok");
      },
      opts);
  rawConn node(server->Port());
  node.Send("GET /trust HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(node.Read(std::chrono::milliseconds(1000)), StartsWith("HTTP/1.1 200 "));
  rawConn other(server->Port(), "127.0.0.2");
  rawConn a(server->Port()), b(server->Port());
  EXPECT_FALSE(a.EndedWithin(std::chrono::milliseconds(1300)));  // two of four: not near
  rawConn c(server->Port());                                     // three of four: near
  // Closed by the short idle time they have passed, long before the long one.
  EXPECT_TRUE(a.EndedWithin(std::chrono::milliseconds(5000)));
  EXPECT_TRUE(b.EndedWithin(std::chrono::milliseconds(5000)));
  EXPECT_FALSE(node.EndedWithin(std::chrono::milliseconds(10)));
  EXPECT_FALSE(other.EndedWithin(std::chrono::milliseconds(10)));
}

// Answers that come later: the handler defers, and the test answers through the handle from a
// thread of its own while the connection waits.

TEST_F(ServerTest, ADeferredAnswerIsSentWhenCompletedAndLoggedThen) {
  webtest::Holder holder;
  lib::CapturedLog log;
  Serve(webutil::WithLogging(holder.Handler()));
  struct row {
    std::string path;
    std::string request;
    std::string wantBody;
    bool closes;  // the connection ends after the answer
  };
  const row rows[] = {
      {"/keep", "GET /keep HTTP/1.1\r\nHost: x\r\n\r\n", "late", false},
      {"/head", "HEAD /head HTTP/1.1\r\nHost: x\r\n\r\n", "", false},
      {"/close", "GET /close HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "late", true},
      {"/old", "GET /old HTTP/1.0\r\n\r\n", "late", true},
  };
  std::size_t n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.request);
    rawConn c(server->Port());
    c.Send(r.request);
    ASSERT_TRUE(holder.WaitHeld(++n));
    webtest::Holder::held h = holder.Take();
    ASSERT_TRUE(h.handle);
    EXPECT_EQ(c.Read(std::chrono::milliseconds(100)), "");  // nothing before the answer
    EXPECT_FALSE(log.Contains(" " + r.path + " HTTP/1."));
    bool completed = false;
    std::thread([&] { completed = webtest::Answer(*h.handle, 201, "late"); }).join();
    EXPECT_TRUE(completed);
    EXPECT_FALSE(webtest::Answer(*h.handle, 500, "again"));  // only the first answer counts
    std::string got = c.Read(std::chrono::milliseconds(2000));
    EXPECT_THAT(got, StartsWith("HTTP/1.1 201 Created\r\n"));
    EXPECT_THAT(got, HasSubstr("Content-Length: 4\r\n"));
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), r.wantBody);
    EXPECT_EQ(h.path, r.path);
    // Logged once answered, with the answer's status and the size the handler wrote.
    EXPECT_TRUE(log.Contains(" " + r.path + " HTTP/1.")) << h.path;
    EXPECT_TRUE(log.Contains(r.path + " HTTP/1." +
                             (r.request.find("1.0") != std::string::npos ? "0" : "1") +
                             "\" 201 4 "));
    if (r.closes) {
      EXPECT_TRUE(c.EndedWithin(std::chrono::milliseconds(2000)));
      continue;
    }
    // The connection carries the next request, deferred in its turn.
    c.Send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(holder.WaitHeld(++n));
    EXPECT_TRUE(webtest::Answer(*holder.Take().handle, 200, "next"));
    EXPECT_THAT(c.Read(std::chrono::milliseconds(2000)), testing::EndsWith("\r\n\r\nnext"));
  }
}

TEST_F(ServerTest, APipelinedRequestWaitsForTheHeldOneBeforeIt) {
  webtest::Holder holder;
  Serve(holder.Handler());
  rawConn c(server->Port());
  c.Send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(holder.WaitHeld(1));
  webtest::Holder::held first = holder.Take();
  EXPECT_EQ(first.path, "/1");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(holder.Take().handle);  // the second is not handled before the first is answered
  EXPECT_TRUE(webtest::Answer(*first.handle, 200, "one"));
  EXPECT_THAT(c.Read(std::chrono::milliseconds(2000)), testing::EndsWith("\r\n\r\none"));
  ASSERT_TRUE(holder.WaitHeld(2));
  webtest::Holder::held second = holder.Take();
  EXPECT_EQ(second.path, "/2");
  EXPECT_TRUE(webtest::Answer(*second.handle, 200, "two"));
  EXPECT_THAT(c.Read(std::chrono::milliseconds(2000)), testing::EndsWith("\r\n\r\ntwo"));
}

TEST_F(ServerTest, AClientThatLeavesFreesItsHeldRequest) {
  webtest::Holder holder;
  lib::CapturedLog log;
  Serve(webutil::WithLogging(holder.Handler()));
  std::shared_ptr<webutil::Deferred> handle;
  {
    rawConn c(server->Port());
    c.Send("GET /gone HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(holder.WaitHeld(1));
    handle = holder.Take().handle;
  }  // closed by the client
  ASSERT_TRUE(holder.WaitGone(1));
  EXPECT_FALSE(webtest::Answer(*handle, 200, "too late"));
  EXPECT_FALSE(log.Contains("/gone"));
  // OnGone set after the request went runs at once.
  bool ran = false;
  handle->OnGone([&] { ran = true; });
  EXPECT_TRUE(ran);
  // The server goes on.
  rawConn next(server->Port());
  next.Send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(holder.WaitHeld(2));
  EXPECT_TRUE(webtest::Answer(*holder.Take().handle, 200, "ok"));
  EXPECT_THAT(next.Read(std::chrono::milliseconds(2000)), testing::EndsWith("\r\n\r\nok"));
}

TEST_F(ServerTest, ShutdownWithHeldRequestsTellsTheirHolders) {
  webtest::Holder holder;
  Serve(holder.Handler());
  rawConn a(server->Port()), b(server->Port());
  a.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  b.Send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(holder.WaitHeld(2));
  server.reset();  // shuts down and waits for Serve
  serving.join();
  EXPECT_EQ(holder.Gone(), 2u);
  EXPECT_TRUE(a.EndedWithin(std::chrono::milliseconds(2000)));
  // Completing after the server has gone does nothing, and does not touch it.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(webtest::Answer(*holder.Take().handle, 200, "x"));
}

TEST_F(ServerTest, ManyHeldRequestsAreAnsweredFromSeveralThreads) {
  constexpr int conns = 400;
  webtest::Holder holder;
  webutil::ServerOptions opts;
  opts.maxUntrustedPerAddr = 0;
  Serve(holder.Handler(), opts);
  std::vector<std::unique_ptr<rawConn>> cs;
  for (int i = 0; i < conns; ++i) {
    cs.push_back(std::make_unique<rawConn>(server->Port()));
    cs.back()->Send("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(holder.WaitHeld(conns));
  std::vector<std::thread> answerers;
  for (int t = 0; t < 4; ++t) {
    answerers.emplace_back([&] {
      for (auto h = holder.Take(); h.handle; h = holder.Take()) {
        EXPECT_TRUE(webtest::Answer(*h.handle, 200, h.path));
      }
    });
  }
  for (auto& t : answerers) t.join();
  for (int i = 0; i < conns; ++i) {
    SCOPED_TRACE(i);
    EXPECT_THAT(cs[i]->Read(std::chrono::milliseconds(2000)),
                testing::EndsWith("\r\n\r\n/" + std::to_string(i)));
  }
  EXPECT_EQ(holder.Gone(), 0u);
}

// A shared body goes out as a written one does: whole, with its length; for HEAD only the length.
TEST_F(ServerTest, ASharedBodyIsSentAsAWrittenOne) {
  auto doc = std::make_shared<const std::string>(100 * 1024, 's');
  Serve([doc](webutil::ResponseWriter& w, webutil::Request&) { (void)w.WriteShared(doc); });
  auto c = Connect();
  for (int i = 0; i < 2; ++i) {
    auto got = c->Do("GET", "/");
    ASSERT_OK(got);
    EXPECT_EQ(got->body, *doc);
    EXPECT_EQ(got->Header("Content-Length"), std::to_string(doc->size()));
  }
  auto head = c->Do("HEAD", "/");
  ASSERT_OK(head);
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(doc->size()));
  EXPECT_EQ(head->body, "");
}

TEST(ListenAndServe, HTTPSModes) {
  // The HTTPS mode listens on port 443 of every interface, whatever the name; with that port
  // taken here (or not ours to bind), it returns the listen error instead of serving.
  basetest::TempDir cache("cache");
  ::setenv("XDG_CACHE_HOME", cache.Path().c_str(), 1);
  auto taken = webutil::HTTPServer::Listen(":443", [](auto&, auto&) {});
  struct row {
    std::string addr;
    std::string want;  // the error text starts with it
  };
  const row rows[] = {
      {":https", "https requires a hostname"},
      {"hub.example.com:https", "listen tcp :443: "},
      {"bad_name:https", "listen tcp :443: "},
      {"127.0.0.1", "listen tcp 127.0.0.1: missing port in address"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.addr);
    webutil::Server srv{.addr = r.addr, .handler = nullptr};
    EXPECT_THAT(webutil::ListenAndServe(srv).Text(), StartsWith(r.want));
  }
  ::unsetenv("XDG_CACHE_HOME");
}

}  // namespace
