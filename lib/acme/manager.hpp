// The hub's automatic certificates: Manager obtains a certificate for one host name from an
// ACME authority (TLS-ALPN-01 on the hub's own TLS listener), keeps it in the cache directory,
// and renews it ahead of expiry in a background thread. The TLS listener asks it, from its
// ClientHello callback, which certificate to present.
#pragma once

// x509.h declares STACK_OF(X509) at global scope; with types.h alone the member below would
// name a new acme::stack_st_X509 that no OpenSSL function takes.
#include <openssl/types.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/clock.hpp"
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

// timing holds the client's waits. The defaults are for a real authority; tests shorten them.
struct timing {
  std::chrono::milliseconds pollInterval = std::chrono::seconds(1);      // when no Retry-After
  std::chrono::milliseconds maxPollDelay = std::chrono::seconds(10);     // Retry-After's bound
  std::chrono::milliseconds pollTimeout = std::chrono::minutes(2);       // per wait for a status
  std::chrono::milliseconds exchangeTimeout = std::chrono::seconds(30);  // per HTTP exchange
  std::chrono::milliseconds retryMin = std::chrono::minutes(1);  // first wait after a failure
  std::chrono::milliseconds retryMax = std::chrono::hours(1);    // doubling stops here
  std::chrono::milliseconds maxSleep = std::chrono::hours(12);   // longest wait between checks
};

// Manager reads the time from its clock, which must outlive it: the wall clock to judge a
// certificate's validity, the monotonic one to space its orders, and the clock's tickers for
// every wait between them.
class Manager final : public certSource {
 public:
  explicit Manager(Options opts, const lib::Clock& clock = lib::SystemClock());
  Manager(Options opts, timing t, const lib::Clock& clock = lib::SystemClock());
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
