// An ACME authority for tests, in process, on a loopback port over plain http. It checks what
// a real one checks (content type, nonces, the url and key of each JWS, its signature, the
// CSR) and validates TLS-ALPN-01 by asking a validator for the challenge certificate, where a
// real one would connect to the listener. A hook can rewrite any of its answers, which is how
// tests play a broken or hostile authority.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/acme/manager.hpp"

namespace acmetest {

// fakeResponse is one answer of the fake, as the hook may change it.
struct fakeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  void SetHeader(std::string_view name, std::string_view value);
  void DelHeader(std::string_view name);
};

class FakeCA {
 public:
  // Steps, as the hook and Count name them.
  static constexpr std::string_view directory = "directory", newNonce = "newNonce",
                                    newAccount = "newAccount", newOrder = "newOrder",
                                    authz = "authz", challenge = "challenge", order = "order",
                                    finalize = "finalize", cert = "cert";

  // validator returns the certificate that the listener would present for a name with ALPN
  // "acme-tls/1", or null.
  using validatorFunc = std::function<std::shared_ptr<const acme::certifiedKey>(std::string_view)>;
  // hookFunc sees each answer before it goes out: the step, how many requests of that step
  // came so far (1 for the first), and the answer, which it may change.
  using hookFunc = std::function<void(std::string_view step, int n, fakeResponse& r)>;

  FakeCA();  // serves at once; a server that cannot start ends the test program
  ~FakeCA();
  FakeCA(const FakeCA&) = delete;
  FakeCA& operator=(const FakeCA&) = delete;

  std::string DirectoryURL() const;
  // RootPEM is the certificate that signs every issued one (sent as the chain's second one).
  std::string RootPEM() const;

  void SetValidator(validatorFunc v);
  void SetHook(hookFunc h);
  // RejectNonces answers the next n signed requests with badNonce, whatever their nonce.
  void RejectNonces(int n);
  // SetValidity makes issued certificates valid from now + notBeforeOffset for lifetime.
  void SetValidity(std::chrono::seconds notBeforeOffset, std::chrono::seconds lifetime);
  // SetAuthzValid makes new authorizations valid from the start (reused, as real authorities
  // do for an account that proved the name recently).
  void SetAuthzValid(bool valid);
  // ForgetAccounts drops every account, as a restarted authority does.
  void ForgetAccounts();

  // Count is how many requests of a step came.
  int Count(std::string_view step) const;
  // Rejections lists why the fake refused requests ("newOrder: bad signature"), oldest first.
  std::vector<std::string> Rejections() const;

 private:
  struct impl;
  std::unique_ptr<impl> p;
};

// FastTiming shortens the client's and manager's waits for the fake: polls every millisecond
// for at most 300 ms, exchanges of at most 5 s, and retries after 20 ms, then 40 ms.
acme::timing FastTiming();

}  // namespace acmetest
