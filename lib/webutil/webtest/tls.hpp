// Test helpers for the HTTPS listener: a small certificate authority (root, intermediate,
// leaves), a certificate source whose certificates a test sets, a blocking TLS client that
// reports what the handshake chose, and a blocking HTTP/2 client on nghttp2's client session.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lib/acme/manager.hpp"
#include "lib/base/error.hpp"
#include "lib/webutil/http.hpp"
#include "lib/webutil/server.hpp"

struct nghttp2_session;

namespace webtest {

struct h2ClientState;

// TestCA is a root and an intermediate CA; Issue makes leaves under the intermediate, so a
// client that trusts only the root needs the chain that the server sends.
class TestCA {
 public:
  TestCA();
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  // Issue makes a P-256 leaf for the DNS name, valid for the given time from an hour ago, with
  // the intermediate as its chain.
  std::shared_ptr<const acme::certifiedKey> Issue(
      std::string_view name, std::chrono::seconds validity = std::chrono::hours(24));
  // RootPEM is the root certificate, for a client's trust store.
  std::string RootPEM() const;

 private:
  EVP_PKEY* rootKey = nullptr;
  X509* root = nullptr;
  EVP_PKEY* interKey = nullptr;
  X509* inter = nullptr;
  long serial = 1;
};

// StaticSource serves the certificates a test sets; Set* may be called while handshakes run.
class StaticSource final : public acme::certSource {
 public:
  void SetCertificate(std::shared_ptr<const acme::certifiedKey> ck);
  void SetChallenge(std::shared_ptr<const acme::certifiedKey> ck);
  std::shared_ptr<const acme::certifiedKey> Certificate(std::string_view serverName) override;
  std::shared_ptr<const acme::certifiedKey> ChallengeCertificate(
      std::string_view serverName) override;
  // Asked lists the server names that were asked for, in order ("cert:NAME", "challenge:NAME").
  std::vector<std::string> Asked() const;

 private:
  mutable std::mutex mu;
  std::shared_ptr<const acme::certifiedKey> cert, challenge;
  std::vector<std::string> asked;
};

// TLSServer serves a handler over HTTPS on a free loopback port for the name host, with a leaf
// of its own TestCA in source; it shuts down when destroyed. A failure to listen ends the test
// program; a serving error is logged.
class TLSServer {
 public:
  explicit TLSServer(webutil::Handler h, webutil::ServerOptions opts = {},
                     std::string host = "hub.test");
  ~TLSServer();
  std::uint16_t Port() const { return server->Port(); }

  TestCA ca;
  StaticSource source;

 private:
  std::unique_ptr<webutil::HTTPServer> server;
  std::thread serving;
};

// TLSClient is one blocking TLS connection to 127.0.0.1:port, verified against rootPEM (empty:
// no verification) for serverName.
class TLSClient {
 public:
  // Dial connects and handshakes, sending serverName as SNI (unless empty) and offering alpn
  // (none when empty). The error carries OpenSSL's reason, such as "tlsv1 unrecognized name".
  static lib::Result<std::unique_ptr<TLSClient>> Dial(std::uint16_t port,
                                                      std::string_view serverName,
                                                      const std::vector<std::string>& alpn,
                                                      std::string_view rootPEM = {});
  ~TLSClient();
  TLSClient(const TLSClient&) = delete;
  TLSClient& operator=(const TLSClient&) = delete;

  // ALPN is the protocol the server chose, or the empty text.
  std::string ALPN() const;
  // PeerNames is the subject common name of each certificate the server sent, leaf first.
  std::vector<std::string> PeerNames() const;
  // PeerSerial is the leaf's serial number in hexadecimal.
  std::string PeerSerial() const;

  lib::Error Write(std::string_view data);
  // SetReadTimeout sets how long Read waits (15 s from Dial on) before "read: timed out".
  void SetReadTimeout(std::chrono::milliseconds d);
  // Read returns what arrives next (up to n bytes); empty at the end of the connection.
  lib::Result<std::string> Read(std::size_t n = 16384);
  // ReadUntilClose reads until the server ends the connection.
  lib::Result<std::string> ReadUntilClose();

 private:
  TLSClient() = default;
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
};

// H2Request is one request of an H2Client exchange.
struct H2Request {
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers{};  // lower-case names
  std::string body{};
};

// H2Response is what came back on one stream: the answer, or the stream's reset code.
struct H2Response {
  int status = 0;
  webutil::Header headers;
  std::string body;
  bool reset = false;  // the server reset the stream (RST_STREAM)
  std::uint32_t resetCode = 0;
};

// H2Client speaks HTTP/2 over a TLSClient with nghttp2's default settings (a 64 KiB window).
class H2Client {
 public:
  static lib::Result<std::unique_ptr<H2Client>> Connect(std::uint16_t port,
                                                        std::string_view serverName,
                                                        std::string_view rootPEM);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Do sends the requests at once (as many streams as the server allows at a time) and waits
  // until every stream has closed. authority is sent as :authority.
  lib::Result<std::vector<H2Response>> Do(const std::vector<H2Request>& requests,
                                          std::string_view authority = "hub.test");
  // SendRawAndDrain writes bytes onto the connection as they are, then reads until the server
  // closes the connection; GoAwayCode then tells what the server's GOAWAY said.
  lib::Error SendRawAndDrain(std::string_view bytes);
  // TrickleUntilClosed writes bytes one at a time, every apart, reading what the server sends
  // in between, until the server closes the connection; then it returns how many bytes went
  // out. When all have gone it drains as SendRawAndDrain does.
  lib::Result<std::size_t> TrickleUntilClosed(std::string_view bytes,
                                              std::chrono::milliseconds every);
  bool GotGoAway() const { return goAway; }
  std::uint32_t GoAwayCode() const { return goAwayCode; }
  // ServerMaxConcurrentStreams is the server's SETTINGS_MAX_CONCURRENT_STREAMS.
  std::uint32_t ServerMaxConcurrentStreams() const;

 private:
  H2Client() = default;
  // flushQueued writes what the session has queued (frames, SETTINGS, the preface).
  lib::Error flushQueued();
  // pump sends and receives until every stream of the current exchange has closed.
  lib::Error pump();

  std::unique_ptr<TLSClient> tls;
  std::unique_ptr<h2ClientState> state;
  nghttp2_session* session = nullptr;
  bool goAway = false;
  std::uint32_t goAwayCode = 0;
};

}  // namespace webtest
