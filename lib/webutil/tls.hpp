// The TLS side of the hub's HTTPS listener: the server context whose ClientHello callback picks
// the certificate by server name and application protocol, the protocol choice itself, and the
// host name in its ASCII lookup form. The listener in server.cpp drives the handshakes.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/acme/manager.hpp"
#include "lib/base/error.hpp"

namespace webutil {

// The application protocols the listener offers, in its order of preference.
inline constexpr std::string_view alpnH2 = "h2";
inline constexpr std::string_view alpnHTTP11 = "http/1.1";
inline constexpr std::string_view alpnACME = "acme-tls/1";

// ASCIIHostName returns the ASCII lookup form of a host name: "Bücher.Example" gives
// "xn--bcher-kva.example"; one trailing dot is dropped. The result must be a DNS name of
// letters, digits and hyphens; anything else (spaces, underscores, a port, empty labels, bad
// punycode) is an error.
lib::Result<std::string> ASCIIHostName(std::string_view name);

// selectALPN picks the protocol for a ClientHello's ALPN list (the wire form: each name behind
// its one-byte length): the first of h2, http/1.1, acme-tls/1 that the client offers, or the
// empty text when none is offered or the list is malformed.
std::string_view selectALPN(std::span<const std::uint8_t> clientList);

// offersOnlyACME reports whether a ClientHello's ALPN list is exactly acme-tls/1: the form a
// TLS-ALPN-01 validation uses, which gets the challenge certificate.
bool offersOnlyACME(std::span<const std::uint8_t> clientList);

// helloServerName returns the host name of a ClientHello's server_name extension (its wire
// form), lower-cased and without a trailing dot, or the empty text when there is none or it is
// malformed.
std::string helloServerName(std::span<const std::uint8_t> ext);

// tlsContext is the OpenSSL server context of one HTTPS listener: TLS 1.2 at least, the ALPN
// choice above, and a ClientHello callback that refuses every server name but host
// (unrecognized_name) and presents source's certificate for it, or its challenge certificate
// when the client offers only acme-tls/1. No certificate: the handshake fails. Owned by the
// listener; source must outlive it. Safe for any number of handshakes at once.
class tlsContext {
 public:
  // Make builds the context. host is in ASCII form; empty allows no name at all.
  static lib::Result<std::unique_ptr<tlsContext>> Make(acme::certSource& source, std::string host);
  ~tlsContext();
  tlsContext(const tlsContext&) = delete;
  tlsContext& operator=(const tlsContext&) = delete;

  // Native is the SSL_CTX that handshakes are made from.
  SSL_CTX* Native() const { return ctx; }

 private:
  tlsContext(acme::certSource& s, std::string h) : source(s), host(std::move(h)) {}
  static int onClientHello(SSL* ssl, int* alert, void* arg);

  acme::certSource& source;
  std::string host;
  SSL_CTX* ctx = nullptr;
};

}  // namespace webutil
