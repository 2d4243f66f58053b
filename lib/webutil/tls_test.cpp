/*
 * Checks the TLS side in two layers. The host name, ALPN and server_name functions are called
 * directly on tables of strings and hand-built wire bytes; the tlsContext tests then run a TLS
 * server on a loopback port and connect to it with a TLS client or a bare socket. Those tests
 * steer the handshake through the server's certificate source, by swapping the certificate or
 * setting a challenge, and judge it by what the client sees. The last ones go on to HTTP/1.1 over
 * the finished connection, including answers given after the handler has returned.
 */
#include "lib/webutil/tls.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "lib/acme/challenge_cert.hpp"
#include "lib/base/basetest/error_matchers.hpp"
#include "lib/webutil/webtest/holder.hpp"
#include "lib/webutil/webtest/tls.hpp"

namespace {

using testing::HasSubstr;

// Builds the list as selectALPN takes it, each name behind one length byte: h2 becomes 2, 'h',
// '2'. The extension's own two-byte length is left out, since alpnList strips it before the
// parsers run. A name must stay under 256 bytes, or the cast would cut its length.
std::vector<std::uint8_t> wire(const std::vector<std::string>& protos) {
  std::vector<std::uint8_t> out;
  for (const std::string& p : protos) {
    out.push_back(static_cast<std::uint8_t>(p.size()));
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

TEST(ASCIIHostName, GivesTheLookupFormOrRefuses) {
  struct row {
    std::string in;
    std::string want;  // empty: an error
  };
  // A lone dot loses its trailing dot and is then refused as empty. The last two rows sit on
  // either side of the label limit: 64 characters fail, 63 pass.
  const row rows[] = {
      {"hub.test", "hub.test"},
      {"Hub.Example.COM", "hub.example.com"},
      {"bücher.example", "xn--bcher-kva.example"},
      {"hub.test.", "hub.test"},
      {"", ""},
      {".", ""},
      {"a b.example", ""},  // libidn2's STD3 rules would make this "ab.example"
      {"a_b.example", ""},
      {"hub.test:8443", ""},
      {"-hub.test", ""},
      {"hub..test", ""},
      {"xn--zz.test", ""},  // bad punycode
      {std::string(64, 'a') + ".test", ""},
      {std::string(63, 'a') + ".test", std::string(63, 'a') + ".test"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.in);
    auto got = webutil::ASCIIHostName(r.in);
    if (r.want.empty()) {
      // The streamed part is evaluated only when the expectation fails, which is when got holds a
      // value, so *got is never read from an error.
      EXPECT_THAT(got, testing::Not(basetest::IsOk())) << *got;
    } else {
      ASSERT_OK(got);
      EXPECT_EQ(*got, r.want);
    }
  }
}

TEST(selectALPN, PrefersTheServersOrder) {
  struct row {
    std::vector<std::uint8_t> offered;
    std::string_view want;
    bool onlyACME;
  };
  // Names are compared whole, so h2c does not count as h2. With acme-tls/1 and http/1.1 both
  // offered, the server's order puts http/1.1 first, and two names are too many for
  // offersOnlyACME. In the cut-short row the length byte asks for 10 bytes but only 4 follow,
  // which voids the list.
  const row rows[] = {
      {wire({"h2", "http/1.1"}), "h2", false},
      {wire({"http/1.1", "h2"}), "h2", false},
      {wire({"http/1.1"}), "http/1.1", false},
      {wire({"acme-tls/1"}), "acme-tls/1", true},
      {wire({"acme-tls/1", "http/1.1"}), "http/1.1", false},
      {wire({"spdy/3", "h2c"}), "", false},
      {wire({"h2", "h2"}), "h2", false},
      {{}, "", false},
      {{2, 'h'}, "", false},                  // a name longer than the list
      {{0, 2, 'h', '2'}, "", false},          // an empty name
      {{10, 'a', 'c', 'm', 'e'}, "", false},  // acme-tls/1 cut short
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(webutil::selectALPN(rows[i].offered), rows[i].want);
    EXPECT_EQ(webutil::offersOnlyACME(rows[i].offered), rows[i].onlyACME);
  }
}

TEST(helloServerName, ReadsTheHostNameEntry) {
  // Lays out a server_name body with one entry: list length, type, name length, name. For hub.test
  // that is 0, 11, type, 0, 8 and then the 8 characters. Both high length bytes are fixed at zero,
  // so a name may have at most 252 characters, because the list length adds 3.
  auto ext = [](std::uint8_t type, std::string_view name) {
    std::vector<std::uint8_t> e;
    for (std::size_t b :
         {std::size_t{0}, name.size() + 3, std::size_t{type}, std::size_t{0}, name.size()}) {
      e.push_back(static_cast<std::uint8_t>(b));
    }
    for (char ch : name) e.push_back(static_cast<std::uint8_t>(ch));
    return e;
  };
  struct row {
    std::string name;
    std::vector<std::uint8_t> ext;
    std::string want;
  };
  std::vector<std::uint8_t> longer = ext(0, "hub.test");
  // Byte 4 is the low byte of the name length: 40 + 3 is more than the 11 bytes in the list.
  longer[4] = 40;  // the name runs past the extension
  std::vector<std::uint8_t> badList = ext(0, "hub.test");
  // Byte 1 is the low byte of the list length, which must equal the 11 bytes that follow it.
  badList[1] = 3;
  // An entry of another type is skipped, and with no entry after it the result is empty. The NUL
  // row gives its length, 9, because a plain literal would end at the NUL.
  const row rows[] = {
      {"plain", ext(0, "hub.test"), "hub.test"},
      {"case and dot", ext(0, "HUB.Test."), "hub.test"},
      {"other type", ext(1, "hub.test"), ""},
      {"name too long", longer, ""},
      {"list length wrong", badList, ""},
      {"empty", {}, ""},
      {"nul inside", ext(0, std::string("hub\0.test", 9)), ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(webutil::helloServerName(r.ext), r.want);
  }
}

void hello(webutil::ResponseWriter& w, webutil::Request& r) {
  (void)w.Write("hello " + r.proto + " " + r.host + " " + r.remoteAddr.substr(0, 10));
}

// httpGet sends one HTTP/1.1 request on a TLS connection and returns what came back until the
// server closed the connection.
std::string httpGetAndClose(webtest::TLSClient& c, std::string_view path) {
  // Connection: close is what ends the read below; on a kept connection ReadUntilClose would go on
  // waiting after the answer.
  EXPECT_OK(
      c.Write(fmt::format("GET {} HTTP/1.1\r\nHost: hub.test\r\nConnection: close\r\n\r\n", path)));
  auto all = c.ReadUntilClose();
  EXPECT_OK(all);
  return all.ok() ? *all : "";
}

TEST(tlsContext, AcceptsOnlyItsOwnServerName) {
  webtest::TLSServer srv(hello);
  const std::string root = srv.ca.RootPEM();
  struct row {
    std::string sni;
    std::string wantErr;  // empty: the handshake succeeds
  };
  // The name must match whole: hub.test.other begins with the served name and is still refused.
  const row rows[] = {
      {"hub.test", ""},
      {"other.test", "unrecognized name"},
      {"hub.test.other", "unrecognized name"},
      {"", "unrecognized name"},  // no server name at all
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.sni);
    auto c = webtest::TLSClient::Dial(srv.Port(), r.sni, {"http/1.1"}, r.sni.empty() ? "" : root);
    if (r.wantErr.empty()) {
      ASSERT_OK(c);
      // The client trusts only the root: the intermediate came with the leaf.
      EXPECT_THAT((*c)->PeerNames(), testing::ElementsAre("hub.test", "zarn test intermediate"));
    } else {
      // The refusal is an alert set in the ClientHello callback, and its name shows up in the
      // client's error text.
      ASSERT_THAT(c, testing::Not(basetest::IsOk()));
      EXPECT_THAT(c.error().Text(), HasSubstr(r.wantErr));
    }
  }
  // A refused name never reaches the certificate source, so nothing is ordered for it.
  EXPECT_THAT(srv.source.Asked(), testing::Each("cert:hub.test"));
}

TEST(tlsContext, ChoosesTheProtocolAndTheCertificate) {
  webtest::TLSServer srv(hello);
  auto challenge = acme::newChallengeCertificate("hub.test", "token.thumbprint");
  ASSERT_OK(challenge);
  const std::string root = srv.ca.RootPEM();
  struct row {
    std::string name;
    std::vector<std::string> offered;
    bool challengePending;
    std::string wantALPN;
    bool wantChallengeCert;
    bool wantFail;
  };
  // Without a common protocol the handshake still succeeds, with no ALPN chosen. A lone acme-tls/1
  // never falls back to the ordinary certificate: with no challenge pending the handshake fails.
  // In the last row a challenge is pending, but the second protocol keeps the ordinary certificate
  // in use.
  const row rows[] = {
      {"browser", {"h2", "http/1.1"}, false, "h2", false, false},
      {"old client", {"http/1.1"}, false, "http/1.1", false, false},
      {"no ALPN", {}, false, "", false, false},
      {"no common protocol", {"spdy/3"}, false, "", false, false},
      {"validation", {"acme-tls/1"}, true, "acme-tls/1", true, false},
      {"validation without a challenge", {"acme-tls/1"}, false, "", false, true},
      {"acme among others", {"acme-tls/1", "http/1.1"}, true, "http/1.1", false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The rows share one server, so each sets or clears the challenge; otherwise an earlier row's
    // challenge would carry over.
    srv.source.SetChallenge(r.challengePending ? *challenge : nullptr);
    // The challenge certificate is self-signed; it is checked by serial, not by the root.
    auto c = webtest::TLSClient::Dial(srv.Port(), "hub.test", r.offered,
                                      r.wantChallengeCert ? "" : root);
    if (r.wantFail) {
      EXPECT_THAT(c, testing::Not(basetest::IsOk()));
      continue;
    }
    ASSERT_OK(c);
    EXPECT_EQ((*c)->ALPN(), r.wantALPN);
    if (r.wantChallengeCert) {
      // The serial number belongs to the certificate and is not freed, while the BIGNUM and the
      // hex text made from it are the caller's to free.
      BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber((*challenge)->leaf), nullptr);
      char* hex = BN_bn2hex(bn);
      EXPECT_EQ((*c)->PeerSerial(), hex);
      OPENSSL_free(hex);
      BN_free(bn);
      // Nothing follows a validation handshake: the server ends the connection.
      auto rest = (*c)->ReadUntilClose();
      ASSERT_OK(rest);
      EXPECT_EQ(*rest, "");
    } else if (r.wantALPN != "h2") {
      // The h2 row ends with the handshake, since this helper speaks only HTTP/1.1.
      EXPECT_THAT(httpGetAndClose(**c, "/"), HasSubstr("hello HTTP/1.1 hub.test 127.0.0.1:"));
    }
  }
}

TEST(tlsContext, NoCertificateYetFailsTheHandshake) {
  webtest::TLSServer srv(hello);
  // With a null certificate the ClientHello callback answers with an internal_error alert,
  // although the name is the right one.
  srv.source.SetCertificate(nullptr);
  auto c = webtest::TLSClient::Dial(srv.Port(), "hub.test", {"h2", "http/1.1"});
  EXPECT_THAT(c, testing::Not(basetest::IsOk()));
}

TEST(tlsContext, TLS11IsRefused) {
  webtest::TLSServer srv(hello);
  // A client that can speak nothing newer than TLS 1.1.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(srv.Port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // OpenSSL 3 bars TLS 1.1 at its higher security levels. Without level 0 the client could fail by
  // itself, and the test would pass without trying the server's minimum version.
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // The served name is sent so that the hello is not refused for a missing name instead of its
  // version.
  SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
           const_cast<char*>("hub.test"));
  EXPECT_NE(SSL_connect(ssl), 1);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
}

// rawConnect opens a plain TCP connection to the listener.
int rawConnect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With this limit a read on a connection the server never closes fails after 10 seconds, which
  // closedByServer reports as false, so the test cannot hang.
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns int.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  return fd;
}

// closedByServer reads until the server closes the connection; false after a timeout.
bool closedByServer(int fd) {
  char buf[4096];
  for (;;) {
    // Bytes that arrive before the close, such as a TLS alert, are read and dropped. A reset
    // counts as a close too, since a socket closed with unread input may send one.
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
  }
}

TEST(tlsContext, GarbageAndSilentClientsAreDroppedAlone) {
  webutil::ServerOptions opts;
  // The silent client is dropped only when this deadline passes, so a short one keeps the test
  // quick.
  opts.handshakeTimeout = std::chrono::milliseconds(300);
  webtest::TLSServer srv(hello, opts);

  int silent = rawConnect(srv.Port());
  int garbage = rawConnect(srv.Port());
  // The fixed seed gives the same junk on every run.
  std::mt19937 rng(7);
  std::string junk(4096, '\0');
  for (char& c : junk) c = static_cast<char>(rng());
  ASSERT_EQ(::write(garbage, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));

  // Meanwhile a real client is served.
  auto c = webtest::TLSClient::Dial(srv.Port(), "hub.test", {"http/1.1"}, srv.ca.RootPEM());
  ASSERT_OK(c);
  EXPECT_THAT(httpGetAndClose(**c, "/"), HasSubstr("hello HTTP/1.1"));

  // The 5 seconds cover both closes and stay below the 10-second read limit set in rawConnect.
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(closedByServer(garbage));
  EXPECT_TRUE(closedByServer(silent));  // at the handshake deadline
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ::close(silent);
  ::close(garbage);
}

TEST(tlsContext, ANewCertificateReachesNewHandshakesAndOpenConnectionsGoOn) {
  webtest::TLSServer srv(hello);
  const std::string root = srv.ca.RootPEM();
  auto before = webtest::TLSClient::Dial(srv.Port(), "hub.test", {"http/1.1"}, root);
  ASSERT_OK(before);
  const std::string oldSerial = (*before)->PeerSerial();
  // No Connection: close here: this connection has to stay open past the certificate change.
  ASSERT_OK((*before)->Write("GET /1 HTTP/1.1\r\nHost: hub.test\r\n\r\n"));
  auto first = (*before)->Read();
  ASSERT_OK(first);
  EXPECT_THAT(*first, HasSubstr("200 OK"));

  srv.source.SetCertificate(srv.ca.Issue("hub.test"));  // the renewal

  auto after = webtest::TLSClient::Dial(srv.Port(), "hub.test", {"http/1.1"}, root);
  ASSERT_OK(after);
  // A different serial shows that the new handshake got the new certificate without a server
  // restart.
  EXPECT_NE((*after)->PeerSerial(), oldSerial);
  // The connection made before the renewal still carries requests.
  EXPECT_THAT(httpGetAndClose(**before, "/2"), HasSubstr("200 OK"));
}

TEST(tlsContext, HTTP11KeepsTheConnectionAcrossRequests) {
  webtest::TLSServer srv(hello);
  auto c = webtest::TLSClient::Dial(srv.Port(), "hub.test", {"http/1.1"}, srv.ca.RootPEM());
  ASSERT_OK(c);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Each round writes to the same client, so a server that closed after an answer would fail the
    // next one.
    ASSERT_OK((*c)->Write("GET / HTTP/1.1\r\nHost: hub.test\r\n\r\n"));
    auto got = (*c)->Read();
    ASSERT_OK(got);
    EXPECT_THAT(*got, HasSubstr("hello HTTP/1.1 hub.test"));
    EXPECT_THAT(*got, testing::Not(HasSubstr("Connection: close")));
  }
}

// A deferred answer over TLS: answered later on a kept connection, one that asks to close
// (the read that watched the client is cancelled before the close_notify), and a client that
// leaves first. Then a server shut down with a request held.
TEST(tlsContext, DeferredAnswersOverHTTP11) {
  webtest::Holder holder;
  // Held by pointer so that the server can be destroyed in mid-test, while a request is still
  // waiting.
  auto srv = std::make_unique<webtest::TLSServer>(holder.Handler());
  auto c = webtest::TLSClient::Dial(srv->Port(), "hub.test", {"http/1.1"}, srv->ca.RootPEM());
  ASSERT_OK(c);
  ASSERT_OK((*c)->Write("GET /1 HTTP/1.1\r\nHost: hub.test\r\n\r\n"));
  ASSERT_TRUE(holder.WaitHeld(1));
  // The answer comes from a thread other than the test's own, and the join makes sure it was given
  // before the read starts.
  std::thread([&] { EXPECT_TRUE(webtest::Answer(*holder.Take().handle, 200, "one")); }).join();
  auto got = (*c)->Read();
  ASSERT_OK(got);
  EXPECT_THAT(*got, testing::EndsWith("\r\n\r\none"));

  ASSERT_OK((*c)->Write("GET /2 HTTP/1.1\r\nHost: hub.test\r\nConnection: close\r\n\r\n"));
  // The awaited number keeps rising from 1 to 4 although each request is taken out in turn, so it
  // counts all requests held so far.
  ASSERT_TRUE(holder.WaitHeld(2));
  EXPECT_TRUE(webtest::Answer(*holder.Take().handle, 200, "two"));
  auto rest = (*c)->ReadUntilClose();
  ASSERT_OK(rest);
  EXPECT_THAT(*rest, testing::EndsWith("\r\n\r\ntwo"));

  auto gone = webtest::TLSClient::Dial(srv->Port(), "hub.test", {"http/1.1"}, srv->ca.RootPEM());
  ASSERT_OK(gone);
  ASSERT_OK((*gone)->Write("GET /3 HTTP/1.1\r\nHost: hub.test\r\n\r\n"));
  ASSERT_TRUE(holder.WaitHeld(3));
  // The handle is taken before the client leaves, so the late answer below is tried on a request
  // whose connection is gone.
  webtest::Holder::held three = holder.Take();
  gone->reset();
  ASSERT_TRUE(holder.WaitGone(1));
  EXPECT_FALSE(webtest::Answer(*three.handle, 200, "too late"));

  auto last = webtest::TLSClient::Dial(srv->Port(), "hub.test", {"http/1.1"}, srv->ca.RootPEM());
  ASSERT_OK(last);
  ASSERT_OK((*last)->Write("GET /4 HTTP/1.1\r\nHost: hub.test\r\n\r\n"));
  ASSERT_TRUE(holder.WaitHeld(4));
  srv.reset();
  // One for the client that left and one for the request cut off by the shutdown. There is no wait
  // here, so the second must be counted by the time the server's destructor returns.
  EXPECT_EQ(holder.Gone(), 2u);
  // The handle outlives the server, and answering through it must report false.
  EXPECT_FALSE(webtest::Answer(*holder.Take().handle, 200, "x"));
}

}  // namespace
