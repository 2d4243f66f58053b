/*
 * Runs the ACME exchange that gets a certificate for one host. Obtain calls obtainOnce, which
 * fetches the directory, registers the account if kid is empty, places an order, proves each
 * pending authorization, waits until the order is ready and finalizes it. Signed requests go
 * through post, which spends one nonce per request and saves the next from the answer. dir, kid
 * and nonce carry over between calls, and no method here locks them, so calls on one client must
 * not overlap. URLs named by the authority pass checkURL before they are used.
 */
#include "lib/acme/client.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>

#include "lib/acme/certified_key.hpp"
#include "lib/acme/challenge_cert.hpp"
#include "lib/acme/errors.hpp"
#include "lib/acme/ossl.hpp"
#include "lib/base/strings.hpp"

namespace acme {

namespace {

using json = nlohmann::json;

constexpr std::string_view problemPrefix = "urn:ietf:params:acme:error:";
constexpr std::size_t maxProblemText = 300;

// printable returns text fit for one log line: control bytes become spaces, and a long text
// is cut, since it comes from the authority.
std::string printable(std::string_view text) {
  std::string out;
  // The limit counts bytes: a text of 301 bytes comes out as its first 300 and "...", so 303 is
  // the longest result.
  for (char c : text.substr(0, maxProblemText)) {
    out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c);
  }
  if (text.size() > maxProblemText) out += "...";
  return out;
}

// parseObject reads a response body that must be a JSON object.
lib::Result<json> parseObject(std::string_view what, const httpResponse& r) {
  // With exceptions turned off, broken JSON gives a discarded value, which becomes an ordinary
  // error on the next line.
  json j = json::parse(r.body, nullptr, false);
  if (j.is_discarded()) return lib::Errorf("{}: the answer is not JSON", what);
  if (!j.is_object()) return lib::Errorf("{}: the answer is not a JSON object", what);
  return j;
}

// stringField returns obj[name], which must be a string.
lib::Result<std::string> stringField(std::string_view what, const json& obj,
                                     std::string_view name) {
  auto it = obj.find(name);
  if (it == obj.end()) return lib::Errorf("{}: no \"{}\" in the answer", what, name);
  if (!it->is_string()) return lib::Errorf("{}: \"{}\" is not a string", what, name);
  return it->get_ref<const std::string&>();
}

// problemText describes an "error" object of an order or challenge, or a problem document.
std::string problemText(const json& p) {
  std::string type, detail;
  if (auto it = p.find("type"); it != p.end() && it->is_string()) {
    type = it->get_ref<const std::string&>();
  }
  if (auto it = p.find("detail"); it != p.end() && it->is_string()) {
    detail = it->get_ref<const std::string&>();
  }
  // A field of the wrong type counts as missing, so an odd problem document still gives a usable
  // message.
  if (type.empty() && detail.empty()) return "no problem details";
  if (detail.empty()) return printable(type);
  if (type.empty()) return printable(detail);
  return printable(type) + ": " + printable(detail);
}

// problemError turns an error response into an error: "what: status type: detail", with the
// identity of the problems that the client handles itself.
lib::Error problemError(std::string_view what, const httpResponse& r) {
  json p = json::parse(r.body, nullptr, false);
  // A discarded value is no object either, so an HTML error page, for instance, ends here with
  // just the status.
  if (!p.is_object()) return lib::Errorf("{}: HTTP status {}", what, r.status);
  std::string text = fmt::format("{}: HTTP status {}: {}", what, r.status, problemText(p));
  auto it = p.find("type");
  if (it != p.end() && it->is_string()) {
    const std::string& type = it->get_ref<const std::string&>();
    if (type.starts_with(problemPrefix)) {
      std::string_view name = std::string_view(type).substr(problemPrefix.size());
      // The cause is what callers test with Is: post repeats a request on errBadNonce, and Obtain
      // registers again on errAccountDoesNotExist. Other problem types carry text only.
      if (name == "badNonce") return lib::Error::WithCause(std::move(text), errBadNonce);
      if (name == "accountDoesNotExist") {
        return lib::Error::WithCause(std::move(text), errAccountDoesNotExist);
      }
    }
  }
  return lib::Error::New(std::move(text));
}

// checkIdentifier checks that an authorization is for host. The validation certificate goes
// to whatever name the authority names there: only ours.
lib::Error checkIdentifier(const json& authz, const std::string& host) {
  constexpr std::string_view what = "authorization";
  auto ident = authz.find("identifier");
  if (ident == authz.end() || !ident->is_object()) {
    return lib::Errorf("{}: no \"identifier\" object in the answer", what);
  }
  auto type = stringField(what, *ident, "type");
  if (!type.ok()) return type.error();
  auto value = stringField(what, *ident, "value");
  if (!value.ok()) return value.error();
  // Host names compare without regard to case, so "Hub.Test" is accepted for "hub.test".
  if (*type != "dns" || !lib::EqualFold(*value, host)) {
    return lib::Errorf("{}: for {} {}, not for {}", what, printable(*type), printable(*value),
                       host);
  }
  return {};
}

// isALPNChallenge reports whether c is an object of type tls-alpn-01.
bool isALPNChallenge(const json& c) {
  auto t = c.find("type");
  return t != c.end() && t->is_string() && t->get_ref<const std::string&>() == "tls-alpn-01";
}

// findALPNChallenge returns the first tls-alpn-01 challenge of an authorization.
lib::Result<const json*> findALPNChallenge(const json& authz) {
  constexpr std::string_view what = "authorization";
  auto challenges = authz.find("challenges");
  if (challenges == authz.end() || !challenges->is_array()) {
    return lib::Errorf("{}: no \"challenges\" array in the answer", what);
  }
  for (const json& c : *challenges) {
    if (!c.is_object()) return lib::Errorf("{}: a challenge is not an object", what);
    // The pointer leads into authz, which must outlive it; readChallenge copies the strings out.
    // Entries after the match are not looked at, while a non-object before it fails the whole
    // call.
    if (isALPNChallenge(c)) return &c;
  }
  return lib::Errorf("{}: no tls-alpn-01 challenge offered", what);
}

// challengeFailure is why a validated authorization failed: the problem of its last
// tls-alpn-01 challenge that has one.
std::string challengeFailure(const json& authz) {
  std::string reason = "no reason given";
  auto cs = authz.find("challenges");
  if (cs == authz.end() || !cs->is_array()) return reason;
  for (const json& c : *cs) {
    // Malformed entries are skipped here, unlike in findALPNChallenge, because the authorization
    // has failed already and this only words the message.
    if (!c.is_object() || !isALPNChallenge(c)) continue;
    if (auto e = c.find("error"); e != c.end() && e->is_object()) reason = problemText(*e);
  }
  return reason;
}

// orderStatusError says that an order ended in status, with its problem when it has one.
lib::Error orderStatusError(std::string_view status, const json& order) {
  std::string reason;
  if (auto e = order.find("error"); e != order.end() && e->is_object()) {
    reason = ": " + problemText(*e);
  }
  return lib::Errorf("order: status is {}{}", printable(status), reason);
}

// newCSR returns a DER certificate request for host, signed with key.
lib::Result<std::string> newCSR(const std::string& host, EVP_PKEY* key) {
  x509ReqPtr req(X509_REQ_new());
  if (!req) return osslError("certificate request");
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  bool ok = X509_REQ_set_version(req.get(), 0) == 1 && X509_REQ_set_pubkey(req.get(), key) == 1;
  // The common name has the same limit of 64 characters as in the challenge certificate. A longer
  // host leaves the subject empty and appears in the subjectAltName alone.
  if (ok && host.size() <= 64) {
    ok = X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>(host.data()),
                                    static_cast<int>(host.size()), -1, 0) == 1;
  }
  if (!ok) return osslError("certificate request");

  generalNamesPtr names(GENERAL_NAMES_new());
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  if (!names || gn == nullptr || ia5 == nullptr ||
      ASN1_STRING_set(ia5, host.data(), static_cast<int>(host.size())) != 1) {
    GENERAL_NAME_free(gn);
    ASN1_IA5STRING_free(ia5);
    return osslError("certificate request");
  }
  // From here gn owns ia5, and after the push names owns gn, so the failure paths before and after
  // this line free different things.
  GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
  if (sk_GENERAL_NAME_push(names.get(), gn) == 0) {
    GENERAL_NAME_free(gn);
    return osslError("certificate request");
  }
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  X509_EXTENSION* san = X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get());
  bool added = exts != nullptr && san != nullptr && sk_X509_EXTENSION_push(exts, san) != 0;
  // Once pushed, san belongs to exts and is freed with it below; freeing it here as well would be
  // a double free. When the push did not happen, nothing else would release it.
  if (!added) X509_EXTENSION_free(san);
  added = added && X509_REQ_add_extensions(req.get(), exts) == 1;
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  // The signature covers the extensions, so it has to come after they are added.
  if (!added || X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) {
    return osslError("certificate request");
  }
  // The first call only measures and the second writes. i2d moves the pointer it is given past the
  // end of the output, which is why p is separate from der.
  int n = i2d_X509_REQ(req.get(), nullptr);
  if (n <= 0) return osslError("certificate request");
  std::string der(static_cast<std::size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509_REQ(req.get(), &p) != n) return osslError("certificate request");
  return der;
}

}  // namespace

// Reads Retry-After as whole seconds. A missing value, a date, "5s", a negative number or one too
// large for long long gives tm.pollInterval. With a pollInterval of 2s and a maxPollDelay of 60s,
// "0" gives 2s, "10" gives 10s and "3600" gives 60s.
std::chrono::milliseconds pollDelay(const httpResponse& r, const timing& tm) {
  std::string v = r.Header("Retry-After");
  long long secs = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || secs < 0) {
    return tm.pollInterval;
  }
  // A hostile or confused authority must neither make the client hammer it nor stall it.
  auto d = std::chrono::milliseconds(std::min<long long>(secs, 24 * 3600) * 1000);
  // Seconds were capped at one day before the multiplication by 1000, which a huge value would
  // overflow. The inner max keeps the upper bound from falling below the lower one, a case in
  // which std::clamp is undefined.
  return std::clamp(d, tm.pollInterval, std::max(tm.pollInterval, tm.maxPollDelay));
}

// allowHTTP looks at the member because url has been moved into it. A directory on plain http
// permits http for the URLs that follow; with an https directory, checkURL refuses them.
client::client(transport& t, std::string url, accountKey k, timing tmg, std::stop_token st)
    : http(t),
      directoryURL(std::move(url)),
      key(std::move(k)),
      tm(tmg),
      stop(std::move(st)),
      allowHTTP(directoryURL.starts_with("http://")) {}

// Returns true when the whole wait has passed and false when a stop was requested. Nobody notifies
// cv and the predicate stays false, so a spurious wakeup goes back to waiting, and only the
// timeout or the stop token ends the call.
bool client::sleep(std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

lib::Error client::checkURL(std::string_view what, std::string_view url) const {
  bool scheme = url.starts_with("https://") || (allowHTTP && url.starts_with("http://"));
  bool clean = std::none_of(url.begin(), url.end(), [](char c) {
    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
  });
  if (!scheme || !clean || url.size() > 2048) {
    return lib::Errorf("{}: unacceptable URL \"{}\"", what, printable(url));
  }
  return {};
}

void client::keepNonce(const httpResponse& r) {
  std::string n = r.Header("Replay-Nonce");
  // A refused value leaves nonce as it was. post has emptied it by then, so the next request asks
  // newNonce for another.
  if (isBase64URL(n) && n.size() <= 512) nonce = std::move(n);
}

lib::Error client::fetchDirectory() {
  // Fetched once and then kept for the life of the client.
  if (dir) return {};
  if (auto err = checkURL("directory", directoryURL)) return err;
  auto r = http.Get(directoryURL);
  if (!r.ok()) return lib::Error::Wrap("directory", r.error());
  if (r->status != 200) return problemError("directory", *r);
  auto obj = parseObject("directory", *r);
  if (!obj.ok()) return obj.error();
  // The fields are collected in a local value, and dir is set only when all three are present and
  // acceptable. After a failure dir stays unset, so the next Obtain fetches it again.
  directory d;
  for (auto [name, field] :
       {std::pair{"newNonce", &d.newNonce}, std::pair{"newAccount", &d.newAccount},
        std::pair{"newOrder", &d.newOrder}}) {
    auto v = stringField("directory", *obj, name);
    if (!v.ok()) return v.error();
    if (auto err = checkURL("directory", *v)) return err;
    *field = std::move(*v);
  }
  dir = std::move(d);
  return {};
}

// Sends a signed request and returns a 2xx answer; any other status becomes a problemError. dir
// must be set before the call, because the nonce may have to come from dir->newNonce. A badNonce
// answer leads to one repeat, so a call sends at most two POSTs.
lib::Result<httpResponse> client::post(std::string_view what, const std::string& url,
                                       std::string_view payload, std::string_view accept) {
  for (int attempt = 0;; ++attempt) {
    if (nonce.empty()) {
      auto r = http.Head(dir->newNonce);
      if (!r.ok()) return lib::Error::Wrap("newNonce", r.error());
      if (r->status != 200 && r->status != 204) return problemError("newNonce", *r);
      keepNonce(*r);
      if (nonce.empty()) return lib::Error::New("newNonce: no Replay-Nonce in the answer");
    }
    // The nonce is taken out before signing and sending, so it is not used again even if either
    // fails. The clear is needed because a moved-from string has no specified content.
    std::string used = std::move(nonce);
    nonce.clear();
    // Signed anew in each round, because the nonce and the URL are part of the signed text.
    auto body = signJWS(key, kid, used, url, payload);
    if (!body.ok()) return body.error();
    auto r = http.Post(url, *body, accept);
    if (!r.ok()) return lib::Error::Wrap(what, r.error());
    keepNonce(*r);
    if (r->status >= 200 && r->status < 300) return std::move(*r);
    lib::Error err = problemError(what, *r);
    // A nonce can go stale at any time; the error answer carries a fresh one. Retry once only,
    // so that an authority rejecting every nonce cannot keep the client in a loop.
    if (err.Is(errBadNonce) && attempt == 0) continue;
    return err;
  }
}

// Asks for an account for this key. The protocol answers 201 for a new account and 200 for one
// that exists already, with the account URL in Location both times, so calling this again for a
// known key is harmless.
lib::Error client::registerAccount() {
  auto r = post("newAccount", dir->newAccount, R"({"termsOfServiceAgreed":true})");
  if (!r.ok()) return r.error();
  if (r->status != 201 && r->status != 200) {
    return lib::Errorf("newAccount: unexpected HTTP status {}", r->status);
  }
  std::string loc = r->Header("Location");
  if (loc.empty()) return lib::Error::New("newAccount: no Location in the answer");
  if (auto err = checkURL("newAccount", loc)) return err;
  auto obj = parseObject("newAccount", *r);
  if (!obj.ok()) return obj.error();
  // A missing status is accepted; one that is present must be "valid".
  if (auto it = obj->find("status"); it != obj->end()) {
    if (!it->is_string()) return lib::Error::New("newAccount: \"status\" is not a string");
    if (it->get_ref<const std::string&>() != "valid") {
      return lib::Errorf("newAccount: account status is {}",
                         printable(it->get_ref<const std::string&>()));
    }
  }
  // Set last: obtainOnce takes a nonempty kid as proof of registration, so a failure above must
  // leave it empty.
  kid = std::move(loc);
  return {};
}

// Repeats the request until the status is none of those in waiting, and returns that object. An
// "invalid" status therefore comes back as a success of poll, and callers have to look at the
// status themselves.
lib::Result<nlohmann::json> client::poll(std::string_view what, const std::string& url,
                                         std::initializer_list<std::string_view> waiting) {
  auto deadline = std::chrono::steady_clock::now() + tm.pollTimeout;
  for (;;) {
    // The empty payload makes this a POST-as-GET, the way ACME reads a resource with a signed
    // request.
    auto r = post(what, url, "");
    if (!r.ok()) return r.error();
    auto obj = parseObject(what, *r);
    if (!obj.ok()) return obj.error();
    auto status = stringField(what, *obj, "status");
    if (!status.ok()) return status.error();
    if (std::find(waiting.begin(), waiting.end(), *status) == waiting.end()) return obj;
    auto wait = pollDelay(*r, tm);
    // Gives up before a wait that would pass the deadline. With a pollTimeout of 60s and 55s gone,
    // a wait of 10s fails at once and not 5s late.
    if (std::chrono::steady_clock::now() + wait > deadline) {
      return lib::Errorf("{}: still {} after {}", what, printable(*status),
                         printDuration(tm.pollTimeout));
    }
    if (!sleep(wait)) return lib::Errorf("{}: stopped", what);
  }
}

// Proves control of host for one authorization. A "valid" one needs no work, and any other status
// than "pending" is final. The identifier is compared before validate installs a certificate, so
// an authorization for another name changes nothing in the responder.
lib::Error client::authorize(const std::string& host, const std::string& authzURL,
                             challengeResponder& responder) {
  constexpr std::string_view what = "authorization";
  auto r = post(what, authzURL, "");
  if (!r.ok()) return r.error();
  auto authz = parseObject(what, *r);
  if (!authz.ok()) return authz.error();
  auto status = stringField(what, *authz, "status");
  if (!status.ok()) return status.error();
  if (*status == "valid") return {};  // an earlier order of this account proved it already
  if (*status != "pending") return lib::Errorf("{}: status is {}", what, printable(*status));
  if (auto err = checkIdentifier(*authz, host)) return err;
  auto chal = readChallenge(*authz);
  if (!chal.ok()) return chal.error();

  auto done = validate(host, authzURL, *chal, responder);
  if (!done.ok()) return done.error();
  auto final = stringField(what, *done, "status");
  if (!final.ok()) return final.error();
  if (*final == "valid") return {};
  return lib::Errorf("{}: status is {}: {}", what, printable(*final), challengeFailure(*done));
}

lib::Result<client::challengeRef> client::readChallenge(const json& authz) const {
  auto chal = findALPNChallenge(authz);
  if (!chal.ok()) return chal.error();
  constexpr std::string_view what = "challenge";
  auto url = stringField(what, **chal, "url");
  if (!url.ok()) return url.error();
  if (auto err = checkURL(what, *url)) return err;
  auto token = stringField(what, **chal, "token");
  if (!token.ok()) return token.error();
  // The token becomes part of the key authorization, so its alphabet and length are checked before
  // it is used.
  if (!isBase64URL(*token) || token->size() > 256) {
    return lib::Errorf("{}: malformed token", what);
  }
  return challengeRef{.url = std::move(*url), .token = std::move(*token)};
}

lib::Result<json> client::validate(const std::string& host, const std::string& authzURL,
                                   const challengeRef& chal, challengeResponder& responder) {
  auto cert = newChallengeCertificate(host, key.KeyAuthorization(chal.token));
  if (!cert.ok()) return cert.error();
  // Each Install is paired with the Remove below. The result is held in done so that a refused
  // challenge and a failed or timed-out poll both reach that Remove before returning.
  responder.Install(host, *cert);
  // The certificate must be in place before the authority is told to look.
  auto answered = post("challenge", chal.url, "{}");
  // The answer to the challenge request only shows that it was accepted; the outcome is read from
  // the authorization.
  lib::Result<json> done = answered.ok()
                               ? poll("authorization", authzURL, {"pending", "processing"})
                               : lib::Result<json>(answered.error());
  responder.Remove(host);
  return done;
}

// Sends the certificate request, waits for the order to become valid, then downloads and checks
// the chain. The key is made here for each certificate and returned with it in the issued value;
// it is not sent to the authority, which sees only the request signed with it.
lib::Result<issued> client::finalize(const std::string& host, const std::string& orderURL,
                                     const std::string& finalizeURL) {
  constexpr std::string_view what = "finalize";
  // The certificate gets its own key; the account key only signs requests.
  pkeyPtr certKey(EVP_EC_gen("P-256"));
  if (!certKey) return osslError("certificate key");
  auto csr = newCSR(host, certKey.get());
  if (!csr.ok()) return csr.error();
  auto r = post(what, finalizeURL, R"({"csr":")" + base64URL(*csr) + R"("})");
  if (!r.ok()) return r.error();
  auto order = parseObject(what, *r);
  if (!order.ok()) return order.error();
  auto status = stringField(what, *order, "status");
  if (!status.ok()) return status.error();
  // An authority may issue at once, and then the answer to finalize already names the certificate
  // and no poll is needed.
  if (*status != "valid") {
    auto polled = poll("order", orderURL, {"ready", "processing"});
    if (!polled.ok()) return polled.error();
    // The whole order is replaced, so the certificate URL and any error below come from the latest
    // answer.
    order = std::move(polled);
    status = stringField("order", *order, "status");
    if (!status.ok()) return status.error();
  }
  if (*status != "valid") return orderStatusError(*status, *order);
  auto certURL = stringField("order", *order, "certificate");
  if (!certURL.ok()) return certURL.error();
  if (auto err = checkURL("order", *certURL)) return err;

  auto chain = post("certificate", *certURL, "", "application/pem-certificate-chain");
  if (!chain.ok()) return chain.error();
  std::string keyText = keyPEM(certKey.get());
  // Going through the key's text checks the form that will be stored, and the call also confirms
  // that the leaf matches this key and host.
  auto ck = parseCertifiedKey(chain->body, keyText, host);
  if (!ck.ok()) return lib::Error::Wrap("certificate", ck.error());
  // One that has run out already would replace a good certificate (and the cached one) and
  // fail every handshake until the next order.
  if ((*ck)->notAfter <= std::chrono::system_clock::now()) {
    return lib::Errorf("certificate: expired on {}", formatTime((*ck)->notAfter));
  }
  issued out;
  out.cert = std::move(*ck);
  // Written from the parsed certificates and not copied from the body, so text around the PEM
  // blocks is left out.
  out.chainPEM = chainPEM(*out.cert);
  out.keyPEM = std::move(keyText);
  return out;
}

// One full attempt. The steps depend on each other: post needs dir, later requests need kid, and
// finalize needs an order that is "ready".
lib::Result<issued> client::obtainOnce(const std::string& host, challengeResponder& responder) {
  if (auto err = fetchDirectory()) return err;
  if (kid.empty()) {
    if (auto err = registerAccount()) return err;
  }
  auto placed = placeOrder(host);
  if (!placed.ok()) return placed.error();
  if (placed->status == "pending") {
    for (const std::string& u : placed->authzURLs) {
      if (auto err = authorize(host, u, responder)) return err;
    }
  } else if (placed->status != "ready") {
    return lib::Errorf("newOrder: status is {}", printable(placed->status));
  }
  // Done also when the order was "ready" from the start; the first answer then ends the poll. Any
  // other status, even "valid", is an error here, because finalize can act only on a ready order.
  auto ready = poll("order", placed->orderURL, {"pending"});
  if (!ready.ok()) return ready.error();
  auto rs = stringField("order", *ready, "status");
  if (!rs.ok()) return rs.error();
  if (*rs != "ready") return orderStatusError(*rs, *ready);
  return finalize(host, placed->orderURL, placed->finalizeURL);
}

lib::Result<client::placedOrder> client::placeOrder(const std::string& host) {
  constexpr std::string_view what = "newOrder";
  json ident = {{"type", "dns"}, {"value", host}};
  json req = {{"identifiers", json::array({ident})}};
  // By default dump throws on invalid UTF-8; with replace, a bad byte in host becomes a
  // replacement character, and the authority can refuse the name.
  auto r = post(what, dir->newOrder, req.dump(-1, ' ', false, json::error_handler_t::replace));
  if (!r.ok()) return r.error();
  std::string orderURL = r->Header("Location");
  if (orderURL.empty()) return lib::Error::New("newOrder: no Location in the answer");
  if (auto err = checkURL(what, orderURL)) return err;
  auto order = parseObject(what, *r);
  if (!order.ok()) return order.error();
  auto placed = readOrder(*order);
  if (!placed.ok()) return placed.error();
  // The order's own URL comes from the Location header and not from the body, so readOrder leaves
  // it empty and it is filled in here.
  placed->orderURL = std::move(orderURL);
  return placed;
}

lib::Result<client::placedOrder> client::readOrder(const json& order) const {
  constexpr std::string_view what = "newOrder";
  auto status = stringField(what, order, "status");
  if (!status.ok()) return status.error();
  auto finalizeURL = stringField(what, order, "finalize");
  if (!finalizeURL.ok()) return finalizeURL.error();
  if (auto err = checkURL(what, *finalizeURL)) return err;
  auto authzs = order.find("authorizations");
  if (authzs == order.end() || !authzs->is_array()) {
    return lib::Errorf("{}: no \"authorizations\" array in the answer", what);
  }
  // One name needs at least one authorization, and the upper bound of 10 limits how many requests
  // a single order can cause.
  if (authzs->empty() || authzs->size() > 10) {
    return lib::Errorf("{}: {} authorizations for one name", what, authzs->size());
  }
  placedOrder out;
  out.status = std::move(*status);
  out.finalizeURL = std::move(*finalizeURL);
  // All URLs are checked before the first one is used, so a bad entry fails the order before any
  // challenge starts.
  for (const json& a : *authzs) {
    if (!a.is_string()) return lib::Errorf("{}: an authorization URL is not a string", what);
    if (auto err = checkURL(what, a.get_ref<const std::string&>())) return err;
    out.authzURLs.push_back(a.get_ref<const std::string&>());
  }
  return out;
}

lib::Result<issued> client::Obtain(const std::string& host, challengeResponder& responder) {
  // Noted before the attempt, because obtainOnce may set kid. Only an account from an earlier call
  // is worth replacing; if one registered during this attempt is unknown to the authority, the
  // error is returned.
  bool registered = !kid.empty();
  auto out = obtainOnce(host, responder);
  // The authority forgot the account (a test authority restarted, say): register again.
  if (!out.ok() && registered && out.error().Is(errAccountDoesNotExist)) {
    // An empty kid makes the second attempt register again, while dir is reused. There is no third
    // attempt, so the call ends even if the new account is refused too.
    kid.clear();
    out = obtainOnce(host, responder);
  }
  return out;
}

}  // namespace acme
