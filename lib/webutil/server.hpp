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
  // A request whose body is larger is answered 413 and the connection closed.
  std::size_t maxBodyBytes = 1024 * 1024;
  // A connection that sends no complete request (or takes no response) for this long is closed.
  std::chrono::seconds idleTimeout{120};
  // An HTTPS connection whose TLS handshake has not finished by then is closed, so that a
  // silent or slow client cannot hold it.
  std::chrono::milliseconds handshakeTimeout{10000};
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
