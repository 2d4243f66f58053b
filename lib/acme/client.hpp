// The ACME protocol (RFC 8555) for one name at a time, with domain control proven by
// TLS-ALPN-01 (RFC 8737): directory, nonces, account, order, authorization, challenge,
// finalization and download. Runs on the manager's thread; every answer of the authority is
// checked before it is used, and a broken one fails the order with an error, never a crash.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/acme/jws.hpp"
#include "lib/acme/manager.hpp"
#include "lib/acme/transport.hpp"
#include "lib/base/error.hpp"

namespace acme {

// challengeResponder is where the client puts the validation certificate of a name while the
// authority validates it: the manager, which hands it to the TLS listener.
class challengeResponder {
 public:
  virtual ~challengeResponder() = default;
  virtual void Install(const std::string& name, std::shared_ptr<const certifiedKey> cert) = 0;
  virtual void Remove(const std::string& name) = 0;
};

// issued is a new certificate, in memory and in the PEM texts that the cache keeps.
struct issued {
  std::shared_ptr<const certifiedKey> cert;
  std::string chainPEM;
  std::string keyPEM;
};

// pollDelay is how long to wait before polling again after r: its Retry-After in seconds,
// kept between tm.pollInterval and tm.maxPollDelay, or tm.pollInterval when it has none (or
// an HTTP date).
std::chrono::milliseconds pollDelay(const httpResponse& r, const timing& tm);

// client talks to one authority with one account key. It keeps the newest nonce and the
// account URL between orders. Not safe for concurrent use.
class client {
 public:
  // directoryURL must be https:// (http:// only for local test authorities; then the URLs that
  // the authority names may be http:// too). stop ends waits and exchanges early.
  client(transport& t, std::string directoryURL, accountKey key, timing tm,
         std::stop_token stop = {});

  // Obtain orders a certificate for host and returns it. The error says which step failed and
  // carries the authority's problem type and detail when it sent one.
  lib::Result<issued> Obtain(const std::string& host, challengeResponder& responder);

  // AccountURL is the account's URL (the "kid") once registered, else "".
  const std::string& AccountURL() const { return kid; }

 private:
  struct directory {
    std::string newNonce, newAccount, newOrder;
  };

  // challengeRef is the tls-alpn-01 challenge of an authorization: where to answer it, and
  // its token.
  struct challengeRef {
    std::string url, token;
  };
  // placedOrder is a new order as the authority answered it.
  struct placedOrder {
    std::string orderURL, status, finalizeURL;
    std::vector<std::string> authzURLs;
  };

  lib::Result<issued> obtainOnce(const std::string& host, challengeResponder& responder);
  lib::Error fetchDirectory();
  lib::Error registerAccount();
  // placeOrder asks for an order for host; readOrder checks the order object of its answer.
  lib::Result<placedOrder> placeOrder(const std::string& host);
  lib::Result<placedOrder> readOrder(const nlohmann::json& order) const;
  // authorize proves control of host for one authorization of an order, unless it is valid
  // already.
  lib::Error authorize(const std::string& host, const std::string& authzURL,
                       challengeResponder& responder);
  // readChallenge returns the authorization's tls-alpn-01 challenge, checked.
  lib::Result<challengeRef> readChallenge(const nlohmann::json& authz) const;
  // validate puts the validation certificate in place, tells the authority to look, and
  // returns the authorization once it is decided; the certificate is gone again by then.
  lib::Result<nlohmann::json> validate(const std::string& host, const std::string& authzURL,
                                       const challengeRef& chal, challengeResponder& responder);
  lib::Result<issued> finalize(const std::string& host, const std::string& orderURL,
                               const std::string& finalizeURL);
  // post sends a signed request (payload "" = POST-as-GET) and returns a 2xx response; an
  // error status becomes an error naming what and the problem. A bad nonce is retried once.
  lib::Result<httpResponse> post(std::string_view what, const std::string& url,
                                 std::string_view payload, std::string_view accept = {});
  // poll POST-as-GETs url until its "status" is none of the waiting ones, and returns the
  // object then.
  lib::Result<nlohmann::json> poll(std::string_view what, const std::string& url,
                                   std::initializer_list<std::string_view> waiting);
  lib::Error checkURL(std::string_view what, std::string_view url) const;
  void keepNonce(const httpResponse& r);
  // sleep waits d; false when stop was requested.
  bool sleep(std::chrono::milliseconds d);

  transport& http;
  std::string directoryURL;
  accountKey key;
  timing tm;
  std::stop_token stop;
  bool allowHTTP = false;
  std::optional<directory> dir;
  std::string nonce;
  std::string kid;
};

}  // namespace acme
