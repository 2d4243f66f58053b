// The HTTPS listener's TLS context: certificate choice in the ClientHello callback, ALPN, and the
// ASCII form of the host name.
#include "lib/webutil/tls.hpp"
#include "lib/base/strings.hpp"

#include <idn2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>

#include <algorithm>
#include <array>

namespace webutil {

namespace {

bool isLDH(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// validDNSName checks a lower-case ASCII name: labels of 1 to 63 letters, digits and hyphens,
// not starting or ending with a hyphen, 253 characters at most.
bool validDNSName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  while (true) {
    std::size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), isLDH)) return false;
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

// The server's ALPN list in wire form, for the pointer the select callback hands back.
constexpr std::array<unsigned char, 3 + 9 + 11> serverProtos = {
    2,  'h', '2', 8,   'h', 't', 't', 'p', '/', '1', '.', '1',
    10, 'a', 'c', 'm', 'e', '-', 't', 'l', 's', '/', '1'};

// forEachProto calls fn for each name of an ALPN list; false when the list is malformed.
template <class Fn>
bool forEachProto(std::span<const std::uint8_t> list, Fn fn) {
  if (list.empty()) return false;
  while (!list.empty()) {
    std::size_t n = list[0];
    if (n == 0 || n + 1 > list.size()) return false;
    fn(std::string_view(reinterpret_cast<const char*>(list.data() + 1), n));
    list = list.subspan(n + 1);
  }
  return true;
}

// alpnList strips the two-byte length of the ALPN extension's body; empty when it does not fit.
std::span<const std::uint8_t> alpnList(std::span<const std::uint8_t> ext) {
  if (ext.size() < 2) return {};
  std::size_t n = (std::size_t{ext[0]} << 8) | ext[1];
  if (n != ext.size() - 2) return {};
  return ext.subspan(2);
}

int onALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
           unsigned int inlen, void*) {
  std::string_view p = selectALPN({in, inlen});
  if (p.empty()) return SSL_TLSEXT_ERR_NOACK;  // no common protocol: go on without ALPN
  std::string_view all(reinterpret_cast<const char*>(serverProtos.data()), serverProtos.size());
  std::size_t at = all.find(p);
  *out = serverProtos.data() + at;
  *outlen = static_cast<unsigned char>(p.size());
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

lib::Result<std::string> ASCIIHostName(std::string_view name) {
  std::string in(name);
  if (in.ends_with('.')) in.pop_back();
  if (in.empty() || in.find('\0') != std::string::npos) {
    return lib::Errorf("invalid host name {:?}", std::string(name));
  }
  // Without the STD3 rules: libidn2 would silently drop the characters they forbid and make
  // "a_b.example" into another name; the check below refuses them instead.
  std::uint8_t* out = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(in.c_str()), &out,
                          IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) {
    return lib::Errorf("invalid host name {:?}: {}", std::string(name), idn2_strerror(rc));
  }
  std::string ascii = lib::ToLowerASCII(reinterpret_cast<const char*>(out));
  idn2_free(out);
  if (!validDNSName(ascii)) return lib::Errorf("invalid host name {:?}", std::string(name));
  return ascii;
}

std::string_view selectALPN(std::span<const std::uint8_t> clientList) {
  bool offered[3] = {false, false, false};
  constexpr std::string_view order[3] = {alpnH2, alpnHTTP11, alpnACME};
  bool ok = forEachProto(clientList, [&](std::string_view p) {
    for (int i = 0; i < 3; ++i) {
      if (p == order[i]) offered[i] = true;
    }
  });
  if (!ok) return {};
  for (int i = 0; i < 3; ++i) {
    if (offered[i]) return order[i];
  }
  return {};
}

bool offersOnlyACME(std::span<const std::uint8_t> clientList) {
  int names = 0;
  bool acme = false;
  bool ok = forEachProto(clientList, [&](std::string_view p) {
    ++names;
    acme = acme || p == alpnACME;
  });
  return ok && names == 1 && acme;
}

std::string helloServerName(std::span<const std::uint8_t> ext) {
  // server_name_list: a two-byte length, then entries of a type byte and a two-byte length.
  if (ext.size() < 2) return {};
  std::size_t listLen = (std::size_t{ext[0]} << 8) | ext[1];
  if (listLen != ext.size() - 2) return {};
  auto list = ext.subspan(2);
  while (list.size() >= 3) {
    std::size_t n = (std::size_t{list[1]} << 8) | list[2];
    if (n + 3 > list.size()) return {};
    if (list[0] == TLSEXT_NAMETYPE_host_name) {
      std::string_view name(reinterpret_cast<const char*>(list.data() + 3), n);
      if (name.ends_with('.')) name.remove_suffix(1);
      if (name.empty() || name.find('\0') != std::string_view::npos) return {};
      return lib::ToLowerASCII(name);
    }
    list = list.subspan(n + 3);
  }
  return {};
}

lib::Result<std::unique_ptr<tlsContext>> tlsContext::Make(acme::certSource& source,
                                                          std::string host) {
  std::unique_ptr<tlsContext> t(new tlsContext(source, std::move(host)));
  t->ctx = SSL_CTX_new(TLS_server_method());
  if (t->ctx == nullptr) {
    return lib::Errorf("tls: cannot make a context: {}", ERR_reason_error_string(ERR_get_error()));
  }
  SSL_CTX_set_min_proto_version(t->ctx, TLS1_2_VERSION);
  // A client-started renegotiation costs the server a handshake at the client's will.
  SSL_CTX_set_options(t->ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_client_hello_cb(t->ctx, &tlsContext::onClientHello, t.get());
  SSL_CTX_set_alpn_select_cb(t->ctx, onALPN, nullptr);
  return t;
}

tlsContext::~tlsContext() { SSL_CTX_free(ctx); }

int tlsContext::onClientHello(SSL* ssl, int* alert, void* arg) {
  auto* t = static_cast<tlsContext*>(arg);
  const unsigned char* data = nullptr;
  std::size_t len = 0;
  std::string name;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &data, &len) == 1) {
    name = helloServerName({data, len});
  }
  // Only the listener's own name is served; a missing or other name fails here, before any
  // certificate is chosen or ordered for it.
  if (t->host.empty() || name != t->host) {
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_CLIENT_HELLO_ERROR;
  }
  bool acme = false;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &data,
                                &len) == 1) {
    acme = offersOnlyACME(alpnList({data, len}));
  }
  std::shared_ptr<const acme::certifiedKey> ck =
      acme ? t->source.ChallengeCertificate(name) : t->source.Certificate(name);
  if (!ck || ck->leaf == nullptr || ck->key == nullptr) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  // The SSL takes its own references, so a renewal may drop ck while this handshake goes on.
  if (SSL_use_certificate(ssl, ck->leaf) != 1 || SSL_use_PrivateKey(ssl, ck->key) != 1 ||
      (ck->intermediates != nullptr && SSL_set1_chain(ssl, ck->intermediates) != 1)) {
    ERR_clear_error();
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

}  // namespace webutil
