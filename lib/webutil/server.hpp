// The HTTP server: HTTP/1.1 over TCP, and HTTP/1.1 and HTTP/2 over TLS with certificates from
// an ACME authority, on Boost.Asio, Boost.Beast and nghttp2, with keep-alive and concurrent
// requests; and the listen modes of the hub.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "lib/acme/manager.hpp"
#include "lib/base/error.hpp"
#include "lib/webutil/http.hpp"

namespace webutil {

// ServerOptions are the server's own limits; the hub keeps the defaults.
struct ServerOptions {
  // threads run the connections and the handlers; handlers may block (SQLite, bcrypt), so there
  // are more threads than cores. 0 picks max(4, 2 * the CPUs this process may run on).
  int threads = 0;
  // A request whose header block is larger is answered 431 and the connection closed.
  std::size_t maxHeaderBytes = 64 * 1024;
  // A request whose body is larger is answered 413 and the connection closed; a declared
  // Content-Length is refused before any of the body is read.
  std::size_t maxBodyBytes = 64 * 1024;
  // The most bytes that request bodies being received and handled may take, all connections
  // together (a body of unknown length counts as maxBodyBytes); a request whose body would pass
  // it is answered 503.
  std::size_t maxBodyMemory = 32 * 1024 * 1024;
  // A connection that sends no request (or takes no response) for this long is closed; when
  // the server is near one of its connection limits, busyIdleTimeout instead.
  std::chrono::seconds idleTimeout{120};
  std::chrono::seconds busyIdleTimeout{5};
  // A request's header block must be complete this long after its first byte, and its body
  // this long after the header block (per stream over HTTP/2); a connection that misses the
  // first is closed, an HTTP/2 stream that misses the second is answered 408 and reset.
  std::chrono::milliseconds headerTimeout{10000};
  std::chrono::milliseconds bodyTimeout{10000};
  // An HTTPS connection whose TLS handshake has not finished by then is closed, so that a
  // silent or slow client cannot hold it.
  std::chrono::milliseconds handshakeTimeout{10000};
  // The most connections open at once; further ones are closed as they are accepted. 0 is the
  // limit of open descriptors when listening, less a margin for the rest of the process.
  std::size_t maxConns = 0;
  // The most connections from one client address (an IPv4 address, or an IPv6 /64) that no
  // handler has marked trusted (Connection::MarkTrusted); further ones are closed as they are
  // accepted. Trusted connections count only against maxConns. 0: no limit.
  std::size_t maxUntrustedPerAddr = 64;
};

// Server is the record that ListenAndServe serves: an address, a handler, and for "<host>:https"
// where its certificates come from.
struct Server {
  std::string addr;
  Handler handler;
  ServerOptions options{};
  std::string acmeDirectoryURL{acme::defaultDirectoryURL};  // empty: the default
  std::string acmeCAFile{};  // PEM file of CAs trusted for the ACME server beside the system's
};

// HTTPServer is a bound listener and the threads that serve it. Tests use it directly to serve
// on a free port; ListenAndServe uses it for plain HTTP.
class HTTPServer {
 public:
  // Listen resolves addr (":8080", "127.0.0.1:0", "[::1]:http", "localhost:8080"; an empty host
  // means all interfaces, IPv6 and IPv4) and binds it. Errors name the address and the cause.
  static lib::Result<std::unique_ptr<HTTPServer>> Listen(const std::string& addr, Handler handler,
                                                         ServerOptions options = {});
  // ListenTLS binds addr as Listen does and serves HTTPS there: handshakes for the server name
  // host (ASCII form; empty allows none) with source's certificates, then HTTP/2 or HTTP/1.1 as
  // the client's ALPN chooses. Accepted connections get TCP keep-alive. source must outlive
  // the server.
  static lib::Result<std::unique_ptr<HTTPServer>> ListenTLS(const std::string& addr,
                                                            Handler handler,
                                                            acme::certSource& source,
                                                            std::string host,
                                                            ServerOptions options = {});
  ~HTTPServer();  // Shutdown, then joins
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Port is the bound TCP port (useful after binding port 0).
  std::uint16_t Port() const;
  // Serve accepts and serves connections until Shutdown (no error) or until accepting fails
  // (that error). Runs on the calling thread plus the option's threads.
  lib::Error Serve();
  // Shutdown stops accepting, closes every connection and makes Serve return. Safe from any
  // thread, more than once.
  void Shutdown();

 private:
  struct impl;
  explicit HTTPServer(std::unique_ptr<impl> p);
  std::unique_ptr<impl> p;
};

// ListenAndServe serves srv until failure and returns the error that ended it. An address that
// ends in ":https" serves HTTPS on port 443 of every interface, with certificates for the host
// name before it that an acme::Manager obtains and renews (cached under acme::CacheDir(); when
// that fails a warning is logged and nothing is cached); ":https" alone fails with "https
// requires a hostname". Any other address is plain HTTP.
lib::Error ListenAndServe(Server& srv);

}  // namespace webutil
