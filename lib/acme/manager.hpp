// The hub's automatic certificates: Manager obtains a certificate for one host name from an
// ACME authority (TLS-ALPN-01 on the hub's own TLS listener), keeps it in the cache directory,
// and renews it ahead of expiry in a background thread. The TLS listener asks it, from its
// ClientHello callback, which certificate to present.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace acme {

// certifiedKey is a certificate chain with its private key, ready for SSL_use_certificate /
// SSL_add1_chain_cert / SSL_use_PrivateKey. Immutable once made; shared by every handshake that
// presents it.
struct certifiedKey {
  certifiedKey() = default;
  ~certifiedKey();
  certifiedKey(const certifiedKey&) = delete;
  certifiedKey& operator=(const certifiedKey&) = delete;

  X509* leaf = nullptr;
  STACK_OF(X509) * intermediates = nullptr;  // may be empty, never null once made
  EVP_PKEY* key = nullptr;
  std::chrono::system_clock::time_point notBefore{};
  std::chrono::system_clock::time_point notAfter{};
};

// certSource is what the TLS listener needs: the certificate for a handshake's server name, and
// the TLS-ALPN-01 challenge certificate while a validation for that name is pending. Both return
// null when there is none; the handshake then fails. Safe from any thread.
class certSource {
 public:
  virtual ~certSource() = default;
  virtual std::shared_ptr<const certifiedKey> Certificate(std::string_view serverName) = 0;
  virtual std::shared_ptr<const certifiedKey> ChallengeCertificate(std::string_view serverName) = 0;
};

inline constexpr std::string_view defaultDirectoryURL =
    "https://acme-v02.api.letsencrypt.org/directory";

struct Options {
  std::string host;  // in its ASCII form; empty: no name is allowed and nothing is ordered
  std::string directoryURL{defaultDirectoryURL};
  std::string caFile;    // PEM bundle trusted beside the system roots for the ACME server
  std::string cacheDir;  // empty: no cache
  std::chrono::seconds renewBefore = std::chrono::hours(24 * 30);
};

class Manager final : public certSource {
 public:
  explicit Manager(Options opts);
  ~Manager() override;  // stops the background thread

  // Start loads the cached account and certificate and starts the thread that orders a
  // certificate when there is none usable and renews it before it expires.
  void Start();

  std::shared_ptr<const certifiedKey> Certificate(std::string_view serverName) override;
  std::shared_ptr<const certifiedKey> ChallengeCertificate(std::string_view serverName) override;

 private:
  struct state;
  std::unique_ptr<state> st;
};

// CacheDir returns the certificate cache directory, created with mode 0700 if missing:
// "zarn-hub-acme" under $XDG_CACHE_HOME when set and not empty, else under $HOME/.cache, else
// under /.cache. The error says what could not be created.
lib::Result<std::string> CacheDir();

}  // namespace acme
