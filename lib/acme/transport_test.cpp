/*
 * Runs the HTTP client against real servers on loopback ports, so that TLS trust, header handling
 * and error texts are checked through libcurl itself. For HTTPS, a testCA signs the certificate
 * that a tlsServer presents, its PEM text goes to a file in a temporary directory, and a transport
 * made with that file either gets the answer or fails verification. Plain HTTP goes to a webutil
 * server whose handler echoes the request. Both servers run on a thread of their own, which must
 * be joined before the objects it uses go away.
 */
#include "lib/acme/transport.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "lib/acme/cache.hpp"
#include "lib/acme/ossl.hpp"
#include "lib/base/basetest/error_matchers.hpp"
#include "lib/base/basetest/temp_dir.hpp"
#include "lib/webutil/server.hpp"

namespace {

using testing::HasSubstr;

// testCA is a throwaway authority that signs the test server's certificate.
struct testCA {
  acme::pkeyPtr key{EVP_EC_gen("P-256")};
  acme::x509Ptr cert{X509_new()};

  // Self-signed: subject, issuer and public key are its own, and fill signs with key. Both members
  // are already built when the body runs.
  explicit testCA(const char* cn) {
    fill(cert.get(), cn, cert.get(), key.get(), "critical,CA:TRUE", nullptr);
  }
  // Issue makes a server certificate for 127.0.0.1 and localhost.
  acme::x509Ptr Issue(EVP_PKEY* pub) {
    // Only the public half of pub enters the certificate; the signature comes from the CA's key.
    // The IP entry matters because URL() names the server as 127.0.0.1.
    acme::x509Ptr x(X509_new());
    fill(x.get(), "localhost", cert.get(), pub, "CA:FALSE", "DNS:localhost,IP:127.0.0.1");
    return x;
  }
  std::string PEM() const {
    acme::bioPtr b(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(b.get(), cert.get());
    return acme::bioString(b.get());
  }

 private:
  // Fills x and signs it with this CA's key. san may be null, which leaves the alternative names
  // out, as for the CA itself.
  void fill(X509* x, const char* cn, X509* issuer, EVP_PKEY* pub, const char* bc, const char* san) {
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(x, 2);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    // The subject goes in before the issuer is copied: for the CA, issuer is x itself, and the
    // reverse order would copy an empty name.
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(issuer));
    X509_set_pubkey(x, pub);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
    acme::x509ExtPtr e(X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, bc));
    X509_add_ext(x, e.get(), -1);
    if (san != nullptr) {
      acme::x509ExtPtr s(X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san));
      X509_add_ext(x, s.get(), -1);
    }
    // Signing comes last because the signature covers the fields and extensions set above.
    X509_sign(x, key.get(), EVP_sha256());
  }
};

// tlsServer answers every request on a loopback port with "200 OK" and the body "hello",
// presenting a certificate from its CA.
class tlsServer {
 public:
  explicit tlsServer(testCA& ca) : ctx(SSL_CTX_new(TLS_server_method())) {
    // A client that hangs up first must not end the test program with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    acme::pkeyPtr key(EVP_EC_gen("P-256"));
    acme::x509Ptr cert = ca.Issue(key.get());
    // The context takes its own references, so cert and key may be released when the constructor
    // returns.
    SSL_CTX_use_certificate(ctx, cert.get());
    SSL_CTX_use_PrivateKey(ctx, key.get());
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // Port 0 was bound, so the kernel chose a free port; getsockname has put it in a.
    port = ntohs(a.sin_port);
    serving = std::thread([this] { serve(); });
  }
  ~tlsServer() {
    // Set before the shutdown that wakes accept4, so the loop ends whether the thread is waiting
    // or finishing a connection.
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    // The thread may use fd and ctx until it returns, so both are released only after the join.
    serving.join();
    ::close(fd);
    SSL_CTX_free(ctx);
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port) + "/dir"; }

 private:
  void serve() {
    while (!stop) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, c);
      // A client that rejects the certificate breaks the handshake; the connection is dropped and
      // the loop waits for the next one.
      if (SSL_accept(ssl) == 1) {
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<std::size_t>(n));
        }
        std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
        SSL_write(ssl, resp.data(), static_cast<int>(resp.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(c);
    }
  }

  SSL_CTX* ctx;
  int fd = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stop = false;
  std::thread serving;
};

TEST(transport, TrustsTheExtraCAFileForHTTPS) {
  basetest::TempDir tmp;
  testCA ca("test API CA");
  testCA stranger("another CA");
  tlsServer server(ca);
  ASSERT_OK(acme::writeFileAtomic(tmp.File("ca.pem"), ca.PEM(), 0644));
  ASSERT_OK(acme::writeFileAtomic(tmp.File("stranger.pem"), stranger.PEM(), 0644));
  // The wanted CA comes second, so its row passes only if New reads beyond the first certificate.
  ASSERT_OK(acme::writeFileAtomic(tmp.File("both.pem"), stranger.PEM() + ca.PEM(), 0644));

  struct row {
    std::string name, caFile;
    std::string want;  // part of the error; "" for the answer "hello"
  };
  const row rows[] = {
      {"system roots only", "", "SSL certificate problem"},
      {"the server's CA", tmp.File("ca.pem"), ""},
      {"a bundle holding it", tmp.File("both.pem"), ""},
      {"another CA", tmp.File("stranger.pem"), "SSL certificate problem"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto t = acme::transport::New({.caFile = r.caFile, .timeout = std::chrono::seconds(10)});
    ASSERT_OK(t);
    auto resp = (*t)->Get(server.URL());
    if (r.want.empty()) {
      ASSERT_OK(resp);
      EXPECT_EQ(resp->status, 200);
      EXPECT_EQ(resp->body, "hello");
    } else {
      ASSERT_THAT(resp, testing::Not(basetest::IsOk()));
      EXPECT_THAT(resp.error().Text(), HasSubstr("GET " + server.URL() + ": "));
      EXPECT_THAT(resp.error().Text(), HasSubstr(r.want));
    }
  }
}

TEST(transport, ACAFileWithoutCertificatesIsAnError) {
  basetest::TempDir tmp;
  ASSERT_OK(acme::writeFileAtomic(tmp.File("empty.pem"), "nothing here\n", 0644));
  struct row {
    std::string file, want;
  };
  // The first text is the file reader's error passed on unchanged; the second file can be read but
  // yields no certificate.
  const row rows[] = {
      {tmp.File("missing.pem"), "open " + tmp.File("missing.pem") + ": No such file or directory"},
      {tmp.File("empty.pem"), "CA file " + tmp.File("empty.pem") + ": no PEM certificate in it"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.file);
    auto t = acme::transport::New({.caFile = r.file});
    ASSERT_THAT(t, testing::Not(basetest::IsOk()));
    EXPECT_EQ(t.error().Text(), r.want);
  }
}

TEST(transport, ReturnsRedirectsAndHeadersAsTheyCame) {
  auto srv = webutil::HTTPServer::Listen(
      "127.0.0.1:0",
      [](webutil::ResponseWriter& w, webutil::Request& r) {
        w.Headers().Set("Replay-Nonce", "abc");
        w.Headers().Add("Link", "<https://ca.test/a>;rel=\"up\"");
        w.Headers().Add("Link", "<https://ca.test/b>;rel=\"index\"");
        if (r.path == "/loop") {
          w.Headers().Set("Location", "/loop");  // a redirect loop, never followed
          w.WriteHeader(302);
          return;
        }
        w.Headers().Set("Content-Type", "text/plain");
        (void)w.Write(r.method + " " + r.header.Get("Content-Type") + " " + r.header.Get("Accept") +
                      " " + r.body);
      },
      webutil::ServerOptions{.threads = 2});
  ASSERT_OK(srv);
  std::thread serving([s = srv->get()] { (void)s->Serve(); });
  std::string base = "http://127.0.0.1:" + std::to_string((*srv)->Port());

  auto t = acme::transport::New({});
  ASSERT_OK(t);
  // The same transport makes the requests below, so options left over from one exchange, such as
  // the POST body, could show up in the next.
  auto loop = (*t)->Get(base + "/loop");
  ASSERT_OK(loop);
  EXPECT_EQ(loop->status, 302);
  EXPECT_EQ(loop->Header("location"), "/loop");

  auto post = (*t)->Post(base + "/x", "{}", "application/pem-certificate-chain");
  ASSERT_OK(post);
  EXPECT_EQ(post->body, "POST application/jose+json application/pem-certificate-chain {}");
  EXPECT_EQ(post->Header("replay-nonce"), "abc");
  EXPECT_THAT(
      post->HeaderValues("Link"),
      testing::ElementsAre("<https://ca.test/a>;rel=\"up\"", "<https://ca.test/b>;rel=\"index\""));

  auto head = (*t)->Head(base + "/nonce");
  ASSERT_OK(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->Header("Replay-Nonce"), "abc");

  // Other schemes are not spoken at all.
  auto file = (*t)->Get("file:///etc/hostname");
  ASSERT_THAT(file, testing::Not(basetest::IsOk()));

  (*srv)->Shutdown();
  // Shutdown has to come before the join, since it is what ends the Serve call on that thread.
  serving.join();
}

}  // namespace
