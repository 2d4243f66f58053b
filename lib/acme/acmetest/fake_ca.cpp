/*
 * Runs a small ACME certificate authority on a loopback HTTP port, strict about what a client
 * sends and adjustable by the test. The serving threads enter through serve, which maps the path
 * to a step, counts it under the lock and lets handle answer; all steps but the directory and the
 * nonce first pass verify. An order leads from its authorization through the challenge to
 * finalize, which signs the certificate that the client then downloads. One mutex guards the
 * changing state and is given up while the test's validator or hook runs.
 */
#include "lib/acme/acmetest/fake_ca.hpp"
#include "lib/base/strings.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "lib/acme/certified_key.hpp"
#include "lib/acme/challenge_cert.hpp"
#include "lib/acme/jws.hpp"
#include "lib/acme/ossl.hpp"
#include "lib/base/log.hpp"
#include "lib/webutil/server.hpp"

namespace acmetest {

namespace {

using json = nlohmann::json;
using acme::pkeyPtr;
using acme::x509Ptr;

std::string text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// type is the last part of the error's URN: "badNonce" is sent as
// "urn:ietf:params:acme:error:badNonce". The status goes both into the response and into the
// document.
fakeResponse problem(int status, std::string_view type, std::string_view detail) {
  fakeResponse r;
  r.status = status;
  r.SetHeader("Content-Type", "application/problem+json");
  r.body = json{
      {"type", "urn:ietf:params:acme:error:" + std::string(type)},
      {"detail", detail},
      {"status",
       status}}.dump();
  return r;
}

fakeResponse object(int status, const json& j) {
  fakeResponse r;
  r.status = status;
  r.SetHeader("Content-Type", "application/json");
  r.body = j.dump();
  return r;
}

// stringAt returns o[k] when o is an object and that is a string.
std::optional<std::string> stringAt(const json& o, const char* k) {
  // A body that failed to parse is a discarded value, not an object, so callers may pass the
  // result of a parse here unchecked.
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(k);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// jwsParts is a flattened JWS: the protected header and payload as sent and decoded, and the
// decoded signature.
struct jwsParts {
  // The encoded forms are kept because the signature covers them, not the decoded bytes; encoding
  // again could give other text than was signed.
  std::string prot64, pay64;
  std::vector<std::uint8_t> prot, pay, sig;
};

// splitJWS reads a request body as a flattened JWS; nullopt when a part is missing or not
// base64url.
std::optional<jwsParts> splitJWS(const std::string& body) {
  // With exceptions turned off a syntax error yields a discarded value, for which each stringAt
  // below returns nullopt.
  json j = json::parse(body, nullptr, false);
  auto prot64 = stringAt(j, "protected");
  auto pay64 = stringAt(j, "payload");
  auto sig64 = stringAt(j, "signature");
  auto prot = prot64 ? acme::base64URLDecode(*prot64) : std::nullopt;
  auto pay = pay64 ? acme::base64URLDecode(*pay64) : std::nullopt;
  auto sig = sig64 ? acme::base64URLDecode(*sig64) : std::nullopt;
  if (!prot || !pay || !sig) return std::nullopt;
  return jwsParts{*prot64, *pay64, std::move(*prot), std::move(*pay), std::move(*sig)};
}

// keyFromJWK makes the public key of an EC P-256 JWK.
pkeyPtr keyFromJWK(const json& jwk) {
  if (!jwk.is_object()) return nullptr;
  auto get = [&](const char* k) -> std::string {
    auto it = jwk.find(k);
    return it != jwk.end() && it->is_string() ? it->get<std::string>() : "";
  };
  // A missing or non-string member reads as "", which fails here for kty and crv and at the length
  // check for x and y. After success all four are known to be strings, which jwkSigner relies on.
  if (get("kty") != "EC" || get("crv") != "P-256") return nullptr;
  auto x = acme::base64URLDecode(get("x"));
  auto y = acme::base64URLDecode(get("y"));
  if (!x || !y || x->size() != 32 || y->size() != 32) return nullptr;
  // An uncompressed curve point is the byte 4 followed by X and Y, here 1 + 32 + 32 = 65 bytes.
  std::vector<std::uint8_t> pub = {0x04};
  pub.insert(pub.end(), x->begin(), x->end());
  pub.insert(pub.end(), y->begin(), y->end());
  // The parameters point into pub instead of copying it, so pub must not change or go away before
  // EVP_PKEY_fromdata has run.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("P-256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()),
      OSSL_PARAM_construct_end()};
  acme::pkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* k = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    // A bad point from the client is an ordinary refusal; its entries must not stay in the
    // thread's error queue, where a later failure would pick them up.
    ERR_clear_error();
    return nullptr;
  }
  return pkeyPtr(k);
}

// verifyES256 checks a raw R||S signature.
bool verifyES256(EVP_PKEY* key, std::string_view data, const std::vector<std::uint8_t>& sig) {
  // JWS carries an ES256 signature as two 32-byte numbers side by side, whereas OpenSSL verifies
  // the DER form, so the halves are rebuilt into an ECDSA_SIG and encoded.
  if (sig.size() != 64) return false;
  acme::ecdsaSigPtr s(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(sig.data(), 32, nullptr);
  BIGNUM* ss = BN_bin2bn(sig.data() + 32, 32, nullptr);
  if (!s || r == nullptr || ss == nullptr || ECDSA_SIG_set0(s.get(), r, ss) != 1) {
    // ECDSA_SIG_set0 takes over both numbers only when it succeeds; on this path they still belong
    // to this function. BN_free accepts null.
    BN_free(r);
    BN_free(ss);
    return false;
  }
  // A null pointer makes i2d_ECDSA_SIG allocate the buffer, which is freed below once the
  // verification is over.
  unsigned char* der = nullptr;
  int n = i2d_ECDSA_SIG(s.get(), &der);
  if (n <= 0) return false;
  acme::mdCtxPtr ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(n),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  OPENSSL_free(der);
  ERR_clear_error();
  return ok;
}

// checkChallengeCert returns why cert does not prove keyAuth for host, or "".
std::string checkChallengeCert(const acme::certifiedKey* ck, const std::string& host,
                               const std::string& keyAuth) {
  // The checks follow the tls-alpn-01 rules: one DNS name equal to the host, then a critical
  // acmeIdentifier extension holding the digest of the key authorization. The reason returned ends
  // up in the error of the authorization.
  if (ck == nullptr || ck->leaf == nullptr) return "no certificate presented";
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(ck->leaf, NID_subject_alt_name, nullptr, nullptr));
  // A second name fails the check even if the first is right. X509_get_ext_d2i also gives null
  // when the extension is absent or occurs twice.
  bool sanOK = names != nullptr && sk_GENERAL_NAME_num(names) == 1;
  if (sanOK) {
    GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, 0);
    int type = 0;
    auto* v = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(gn, &type));
    sanOK = type == GEN_DNS &&
            std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                             static_cast<std::size_t>(ASN1_STRING_length(v))) == host;
  }
  GENERAL_NAMES_free(names);
  if (!sanOK) return "the certificate must name exactly the identifier";
  acme::asn1ObjectPtr oid(OBJ_txt2obj(acme::acmeIdentifierOID, 1));
  int idx = X509_get_ext_by_OBJ(ck->leaf, oid.get(), -1);
  if (idx < 0) return "Missing acmeValidationV1 extension.";
  X509_EXTENSION* ext = X509_get_ext(ck->leaf, idx);
  if (X509_EXTENSION_get_critical(ext) != 1) return "Missing acmeValidationV1 extension.";
  ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
  // The extension's value is itself a DER octet string: tag 4, length 32, then the SHA-256 digest,
  // 34 bytes in all. A bare digest without those two bytes is refused.
  std::vector<std::uint8_t> want = {0x04, 0x20};
  auto d = acme::sha256(keyAuth);
  want.insert(want.end(), d.begin(), d.end());
  std::vector<std::uint8_t> got(ASN1_STRING_get0_data(data),
                                ASN1_STRING_get0_data(data) + ASN1_STRING_length(data));
  if (got != want) return "Malformed acmeValidation extension value.";
  return "";
}

}  // namespace

void fakeResponse::SetHeader(std::string_view name, std::string_view value) {
  // Removing first, without regard to case, leaves one field of the name: setting "content-type"
  // replaces "Content-Type".
  DelHeader(name);
  headers.emplace_back(name, value);
}

void fakeResponse::DelHeader(std::string_view name) {
  std::erase_if(headers, [&](const auto& f) { return lib::EqualFold(f.first, name); });
}

// The state behind FakeCA. Helpers that touch it expect mu to be held; serve takes it for a
// request and the public setters and getters take it for themselves.
struct FakeCA::impl {
  // The thumbprint is stored at registration because validate needs it later to build the key
  // authorization.
  struct account {
    pkeyPtr key;
    std::string thumbprint;
  };
  // status goes from "pending" to "valid" or "invalid" once. error is a serialized problem
  // document, parsed again when the challenge is shown.
  struct authorization {
    std::string host, status = "pending", token, error;
    int account = 0;
    int pendingPolls = 0;  // polls still answered "pending" after the validation
  };
  // status goes from "pending" to "ready" and then "valid", or to "invalid" with its
  // authorization. "processing" is not stored: it is only shown while processingPolls lasts or in
  // finalize's answer.
  struct orderState {
    std::string host, status = "pending", certPEM, error;
    int account = 0, authz = 0;
    int processingPolls = 0;
  };

  // server and base are set before the serving thread starts and then stay as they are, so they
  // are read without the lock; so is caCert.
  std::unique_ptr<webutil::HTTPServer> server;
  std::thread serving;
  std::string base;  // http://127.0.0.1:port

  mutable std::mutex mu;
  validatorFunc validator;
  hookFunc hook;
  // How many more signed requests are to get badNonce, however good their nonce is.
  int rejectNonces = 0;
  std::chrono::seconds notBeforeOffset = std::chrono::hours(-1);
  // Counted from notBefore, not from now: with the defaults a certificate ends 90 days less one
  // hour after its issue.
  std::chrono::seconds lifetime = std::chrono::hours(24 * 90);
  bool authzValid = false;
  // Nonces given out and not yet used.
  std::set<std::string> nonces;
  std::uint64_t nextNonce = 1;
  std::map<int, account> accounts;
  std::map<int, authorization> authzs;
  std::map<int, orderState> orders;
  // One counter serves accounts, orders, authorizations and certificate serials. It starts at 1,
  // so 0 can stand for no account and for an unreadable id. On a new fake the first account is 1,
  // its order 2, the authorization 3 and the certificate's serial 4.
  int nextID = 1;
  // The transparent comparison lets Count look up a string_view without making a string.
  std::map<std::string, int, std::less<>> counts;
  std::vector<std::string> rejections;
  pkeyPtr caKey;
  x509Ptr caCert;

  std::string nonce() {
    // The counter makes each nonce differ from those before it, and base64url keeps it to
    // characters that a nonce may have. It is recorded before it is sent, since takeNonce accepts
    // only recorded ones.
    std::string n = acme::base64URL(fmt::format("nonce-{}-{}", nextNonce++, base.size()));
    nonces.insert(n);
    return n;
  }

  fakeResponse reject(std::string_view step, int status, std::string_view type,
                      std::string_view detail) {
    // The line kept for Rejections has the step and the detail, as in "newOrder: ..." with the
    // step's own name, so a test can see a refusal that the client recovered from by trying again.
    rejections.push_back(fmt::format("{}: {}", step, detail));
    return problem(status, type, detail);
  }

  // signed is one verified request: its payload and the account that sent it (0 for jwk).
  struct signedReq {
    std::string payload;
    int account = 0;
    // Filled for newAccount only. It owns the key that jwkSigner returns as a bare pointer, until
    // onNewAccount moves it into the account.
    pkeyPtr jwkKey;
    std::string thumbprint;
  };

  // verify checks a JWS request; on failure resp holds the answer.
  std::optional<signedReq> verify(std::string_view step, webutil::Request& r, bool wantJWK,
                                  fakeResponse& resp) {
    if (r.method != "POST") {
      resp = reject(step, 405, "malformed", "Method not allowed");
      return std::nullopt;
    }
    if (r.header.Get("Content-Type") != "application/jose+json") {
      resp = reject(step, 415, "malformed", "Content-Type must be \"application/jose+json\"");
      return std::nullopt;
    }
    std::optional<jwsParts> jws = splitJWS(r.body);
    if (!jws) {
      resp = reject(step, 400, "malformed", "malformed JWS");
      return std::nullopt;
    }
    json h = json::parse(text(jws->prot), nullptr, false);
    // A missing member gives nullopt, which is unequal to any string, so absent and wrong values
    // are refused alike here and for the url.
    if (stringAt(h, "alg") != "ES256") {
      resp = reject(step, 400, "badSignatureAlgorithm", "alg must be ES256");
      return std::nullopt;
    }
    if (stringAt(h, "url") != base + r.path) {
      resp = reject(step, 400, "malformed", "JWS header parameter 'url' incorrect");
      return std::nullopt;
    }
    // The nonce is used up before the signature is checked, so a request refused from here on
    // needs a new one. A request refused earlier leaves its nonce unused.
    if (!takeNonce(stringAt(h, "nonce"))) {
      resp = reject(step, 400, "badNonce", "JWS has an invalid anti-replay nonce");
      return std::nullopt;
    }
    signedReq out;
    out.payload = text(jws->pay);
    // The key is borrowed, from out or from the accounts map. Both stay in place for the
    // verification because the lock is held throughout.
    EVP_PKEY* key = wantJWK ? jwkSigner(h, out, resp) : accountSigner(step, h, out, resp);
    if (key == nullptr) return std::nullopt;
    // The signed text is the two encoded parts joined by a dot, exactly as they arrived.
    if (!verifyES256(key, jws->prot64 + "." + jws->pay64, jws->sig)) {
      resp = reject(step, 400, "malformed", "JWS verification error");
      return std::nullopt;
    }
    return out;
  }

  // takeNonce uses up n, if it is one the fake gave out and no rejection is due.
  bool takeNonce(const std::optional<std::string>& n) {
    // The nonce is erased even when the rejection is forced, so sending it again fails too. After
    // RejectNonces(2) the next two requests to get this far are refused and the third is judged by
    // its nonce.
    bool fresh = n && nonces.erase(*n) == 1;
    if (rejectNonces > 0) {
      --rejectNonces;
      fresh = false;
    }
    return fresh;
  }

  // jwkSigner returns the key of a newAccount request's jwk header (kept in out); null when
  // the header is unfit, with resp holding the answer.
  EVP_PKEY* jwkSigner(const json& h, signedReq& out, fakeResponse& resp) {
    // Only a new account signs with a key that it sends along; a kid would name an account that
    // already exists.
    if (!h.is_object() || !h.contains("jwk") || stringAt(h, "kid")) {
      resp = reject(newAccount, 400, "malformed", "newAccount needs a jwk and no kid");
      return nullptr;
    }
    out.jwkKey = keyFromJWK(h["jwk"]);
    if (!out.jwkKey) {
      resp = reject(newAccount, 400, "malformed", "bad jwk");
      return nullptr;
    }
    const json& j = h["jwk"];
    // The JWK thumbprint hashes the required members in alphabetical order without spaces. The
    // client computes the same text for its key authorization, so a changed order or an added
    // blank here would make each challenge fail.
    out.thumbprint = acme::base64URL(acme::sha256(fmt::format(
        R"({{"crv":"{}","kty":"{}","x":"{}","y":"{}"}})", j["crv"].get<std::string>(),
        j["kty"].get<std::string>(), j["x"].get<std::string>(), j["y"].get<std::string>())));
    return out.jwkKey.get();
  }

  // accountSigner returns the key of the account that a request's kid header names (its id
  // kept in out); null when there is none, with resp holding the answer.
  EVP_PKEY* accountSigner(std::string_view step, const json& h, signedReq& out,
                          fakeResponse& resp) {
    std::string prefix = base + "/acct/";
    auto kid = stringAt(h, "kid");
    if ((h.is_object() && h.contains("jwk")) || !kid || !kid->starts_with(prefix)) {
      resp =
          reject(step, 400, "malformed", "Key ID (kid) in JWS header missing expected URL prefix");
      return nullptr;
    }
    // For "<base>/acct/7" this gives 7. Text that is no number gives 0, which no account has.
    int id = std::atoi(kid->c_str() + prefix.size());
    auto it = accounts.find(id);
    // Also reached by a client that still uses its account after ForgetAccounts.
    if (it == accounts.end()) {
      resp = reject(step, 400, "accountDoesNotExist", "Account " + *kid + " not found.");
      return nullptr;
    }
    out.account = id;
    return it->second.key.get();
  }

  json orderJSON(int id) {
    // The index operator would create an empty order for an unknown id, so callers look the id up
    // first.
    const orderState& o = orders[id];
    json j = {{"status", o.status},
              {"identifiers", json::array({{{"type", "dns"}, {"value", o.host}}})},
              {"authorizations", json::array({fmt::format("{}/authz/{}", base, o.authz)})},
              {"finalize", fmt::format("{}/finalize/{}", base, id)}};
    // The link appears only with status "valid", which tells the client that there is something to
    // download.
    if (o.status == "valid") j["certificate"] = fmt::format("{}/cert/{}", base, id);
    if (!o.error.empty()) j["error"] = json::parse(o.error);
    return j;
  }

  // processingOrderJSON is order id as it reads while the certificate is being issued.
  json processingOrderJSON(int id) {
    // The stored order is already valid at this point; just the copy being sent is altered.
    json j = orderJSON(id);
    j["status"] = "processing";
    j.erase("certificate");
    return j;
  }

  json authzJSON(int id) {
    const authorization& a = authzs[id];
    std::string status = a.status;
    // tls-alpn-01 is placed second in the array below, behind an http-01 challenge whose URL no
    // route serves. A client must therefore choose by type and not take the first; onChallenge
    // relies on the position.
    json chal = {{"type", "tls-alpn-01"},
                 {"url", fmt::format("{}/chal/{}", base, id)},
                 {"token", a.token},
                 {"status", a.status == "pending" ? "pending" : a.status}};
    if (!a.error.empty()) chal["error"] = json::parse(a.error);
    return {{"status", status},
            {"identifier", {{"type", "dns"}, {"value", a.host}}},
            {"challenges", json::array({{{"type", "http-01"},
                                         {"url", fmt::format("{}/chal-http/{}", base, id)},
                                         {"token", a.token},
                                         {"status", "pending"}},
                                        chal})}};
  }

  // updateOrder moves an order on once its authorization is decided.
  void updateOrder(orderState& o) {
    const authorization& a = authzs[o.authz];
    // Only a pending order moves, so calling this again leaves an order that is ready, valid or
    // invalid as it is.
    if (o.status == "pending" && a.status == "valid") o.status = "ready";
    if (o.status == "pending" && a.status == "invalid") o.status = "invalid";
  }

  lib::Result<std::string> issue(const std::string& host, const std::string& csrDER,
                                 EVP_PKEY* accountKey) {
    // d2i_X509_REQ advances the pointer it is given, hence a separate variable.
    const auto* der = reinterpret_cast<const unsigned char*>(csrDER.data());
    acme::x509ReqPtr req(d2i_X509_REQ(nullptr, &der, static_cast<long>(csrDER.size())));
    if (!req) return lib::Error::New("Error parsing certificate request");
    pkeyPtr pub(X509_REQ_get_pubkey(req.get()));
    // The request is signed with the key it contains, which shows that the sender holds the
    // private half.
    if (!pub || X509_REQ_verify(req.get(), pub.get()) != 1) {
      ERR_clear_error();
      return lib::Error::New("CSR signature is invalid");
    }
    // The CSR must ask for exactly the order's name.
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
    std::vector<std::string> names;
    // Collects the DNS names of the subject alternative name extension. The subject's common name
    // is not looked at, so a request that has the host only there is refused below.
    for (int i = 0; exts != nullptr && i < sk_X509_EXTENSION_num(exts); ++i) {
      X509_EXTENSION* e = sk_X509_EXTENSION_value(exts, i);
      if (OBJ_obj2nid(X509_EXTENSION_get_object(e)) != NID_subject_alt_name) continue;
      auto* gns = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(e));
      for (int k = 0; gns != nullptr && k < sk_GENERAL_NAME_num(gns); ++k) {
        int type = 0;
        auto* v = static_cast<ASN1_STRING*>(
            GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(gns, k), &type));
        if (type == GEN_DNS) {
          names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                             static_cast<std::size_t>(ASN1_STRING_length(v)));
        }
      }
      GENERAL_NAMES_free(gns);
    }
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    // The whole list is compared: no name, a second name or the same name twice all fail.
    if (names != std::vector<std::string>{host}) {
      return lib::Error::New("CSR names do not match the order");
    }
    // accountKey is null when the order's account has been forgotten; the comparison is then left
    // out.
    if (accountKey != nullptr && EVP_PKEY_eq(pub.get(), accountKey) == 1) {
      return lib::Error::New("certificate public key must be different than account key");
    }

    x509Ptr x(X509_new());
    // The order and its authorization have already taken two numbers, so a serial here is at least
    // 3 and differs from the root's 1.
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), nextID++);
    // Versions count from 0, so 2 means X.509 v3, which extensions require.
    X509_set_version(x.get(), 2);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), notBeforeOffset.count());
    // Both offsets are relative to now. By default notBefore is -3600 s and notAfter -3600 +
    // 7776000 = 7772400 s.
    X509_gmtime_adj(X509_getm_notAfter(x.get()), (notBeforeOffset + lifetime).count());
    X509_set_pubkey(x.get(), pub.get());
    X509_set_issuer_name(x.get(), X509_get_subject_name(caCert.get()));
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, caCert.get(), x.get(), nullptr, nullptr, 0);
    std::string san = "DNS:" + host;
    acme::x509ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str()));
    // Signing comes last because the signature covers all fields and extensions set before it.
    if (!ext || X509_add_ext(x.get(), ext.get(), -1) != 1 ||
        X509_sign(x.get(), caKey.get(), EVP_sha256()) <= 0) {
      return acme::osslError("issuing");
    }
    acme::bioPtr b(BIO_new(BIO_s_mem()));
    // The leaf comes first and its issuer after it, the order in which a certificate chain is
    // read.
    PEM_write_bio_X509(b.get(), x.get());
    PEM_write_bio_X509(b.get(), caCert.get());
    return acme::bioString(b.get());
  }

  // handle answers one request of a step; id is what follows the step's path prefix.
  fakeResponse handle(std::string_view step, webutil::Request& r, std::string_view id) {
    // An empty or non-numeric id becomes 0, which is never handed out, so the handlers answer it
    // as not found.
    int n = std::atoi(std::string(id).c_str());
    // The directory and the nonce are answered without a signature: a client needs both before it
    // can sign anything.
    if (step == directory) {
      return object(200, {{"newNonce", base + "/nonce"},
                          {"newAccount", base + "/new-account"},
                          {"newOrder", base + "/new-order"},
                          {"meta", {{"termsOfService", "data:text/plain,terms"}}}});
    }
    if (step == newNonce) {
      fakeResponse resp;
      resp.status = r.method == "HEAD" ? 200 : 204;
      resp.SetHeader("Cache-Control", "no-store");
      return resp;
    }
    fakeResponse resp;
    // Only newAccount is verified by an embedded key; other steps must name an account.
    auto req = verify(step, r, step == newAccount, resp);
    if (!req) return resp;
    json payload = req->payload.empty() ? json() : json::parse(req->payload, nullptr, false);
    // A signed request with an empty payload is ACME's way to read a resource. onAuthz, onOrder
    // and onCert insist on it, while onChallenge uses it to tell a look from an answer.
    bool asGet = req->payload.empty();
    if (step == newAccount) return onNewAccount(*req, payload);
    if (step == newOrder) return onNewOrder(*req, payload);
    if (step == authz) return onAuthz(n, asGet);
    if (step == challenge) return onChallenge(n, payload, asGet);
    if (step == order) return onOrder(n, asGet);
    if (step == finalize) return onFinalize(n, payload);
    if (step == cert) return onCert(r, n, asGet);
    return reject(step, 404, "malformed", "not found");
  }

  fakeResponse onNewAccount(signedReq& req, const json& payload) {
    if (!payload.is_object() || payload.value("termsOfServiceAgreed", false) != true) {
      return reject(newAccount, 400, "malformed", "must agree to terms of service");
    }
    // A known key gets its existing account back with status 200 instead of a second one with 201;
    // the Location header has the account's URL in both cases.
    for (auto& [aid, a] : accounts) {
      if (EVP_PKEY_eq(a.key.get(), req.jwkKey.get()) == 1) {
        fakeResponse ok = object(200, {{"status", "valid"}});
        ok.SetHeader("Location", fmt::format("{}/acct/{}", base, aid));
        return ok;
      }
    }
    int aid = nextID++;
    accounts[aid] = account{std::move(req.jwkKey), req.thumbprint};
    fakeResponse ok = object(201, {{"status", "valid"}});
    ok.SetHeader("Location", fmt::format("{}/acct/{}", base, aid));
    return ok;
  }

  fakeResponse onNewOrder(const signedReq& req, json& payload) {
    // Points into payload, so it is valid only as long as payload is left unchanged.
    const json* ids =
        payload.is_object() && payload.contains("identifiers") ? &payload["identifiers"] : nullptr;
    if (ids == nullptr || !ids->is_array() || ids->size() != 1 || !(*ids)[0].is_object() ||
        (*ids)[0].value("type", "") != "dns" || !(*ids)[0].contains("value") ||
        !(*ids)[0]["value"].is_string()) {
      return reject(newOrder, 400, "malformed", "one dns identifier expected");
    }
    // The order takes its number before the authorization, and the token is built from the latter,
    // so each authorization has its own token.
    int oid = nextID++, aid = nextID++;
    authorization a;
    a.host = (*ids)[0]["value"].get<std::string>();
    a.account = req.account;
    a.token = acme::base64URL(fmt::format("token-for-authorization-{}", aid));
    // With a valid authorization updateOrder below makes the order ready at once, and the client
    // can finalize without any challenge.
    if (authzValid) a.status = "valid";
    authzs[aid] = a;
    orderState o;
    o.host = a.host;
    o.account = req.account;
    o.authz = aid;
    orders[oid] = o;
    // Reads the authorization by its id, so it must come after the authorization has been stored.
    updateOrder(orders[oid]);
    fakeResponse ok = object(201, orderJSON(oid));
    ok.SetHeader("Location", fmt::format("{}/order/{}", base, oid));
    return ok;
  }

  fakeResponse onAuthz(int n, bool asGet) {
    auto it = authzs.find(n);
    if (it == authzs.end() || !asGet) return reject(authz, 404, "malformed", "no such authz");
    // validate sets this to 1, so the first poll after it still reads "pending" and the second
    // shows the outcome. That makes the client go through its polling at least once.
    if (it->second.pendingPolls > 0) {
      --it->second.pendingPolls;
      json j = authzJSON(n);
      j["status"] = "pending";
      fakeResponse pending = object(200, j);
      pending.SetHeader("Retry-After", "1");
      return pending;
    }
    return object(200, authzJSON(n));
  }

  fakeResponse onChallenge(int n, const json& payload, bool asGet) {
    auto it = authzs.find(n);
    if (it == authzs.end()) return reject(challenge, 404, "malformed", "no such challenge");
    authorization& a = it->second;
    // The answer is acted on once. A repeated answer, or one for an authorization already decided,
    // just gets the current state back.
    if (!asGet && a.status == "pending") {
      // An answer must be exactly an empty JSON object; text that is not JSON fails the first
      // test.
      if (!payload.is_object() || !payload.empty()) {
        return reject(challenge, 400, "malformed", "the challenge answer must be {}");
      }
      validate(n, a);
    }
    json c = authzJSON(n)["challenges"][1];
    // While the delay lasts the challenge reads "processing", even though its outcome is already
    // stored.
    c["status"] = a.status == "pending" || a.pendingPolls > 0 ? "processing" : a.status;
    return object(200, c);
  }

  // validate decides authorization n by the certificate that the validator presents, and
  // moves its orders on.
  void validate(int n, authorization& a) {
    // The key authorization is the token, a dot and the account's thumbprint; the certificate must
    // hold the digest of this text.
    std::string keyAuth = a.token + "." + accounts[a.account].thumbprint;
    // Copied under the lock, since SetValidator may replace the original during the call. The
    // reference a stays good meanwhile: map elements do not move and authorizations are not
    // erased.
    validatorFunc v = validator;
    std::shared_ptr<const acme::certifiedKey> presented;
    if (v) {
      // The validator is the client's side: ask it without holding the fake's lock.
      mu.unlock();
      presented = v(a.host);
      // serve's unique_lock still counts the mutex as held, so it has to be locked again before
      // returning.
      mu.lock();
    }
    // Without a validator nothing was presented and the challenge fails with that reason.
    std::string why = checkChallengeCert(presented.get(), a.host, keyAuth);
    if (why.empty()) {
      a.status = "valid";
    } else {
      a.status = "invalid";
      a.error = json{
          {"type", "urn:ietf:params:acme:error:unauthorized"},
          {"detail",
           "Incorrect validation certificate for tls-alpn-01 challenge. " +
               why}}.dump();
    }
    a.pendingPolls = 1;
    // Orders move on right away, though the authorization will still read "pending" for one poll.
    for (auto& [oid, o] : orders) {
      if (o.authz == n) updateOrder(o);
    }
  }

  fakeResponse onOrder(int n, bool asGet) {
    auto it = orders.find(n);
    if (it == orders.end() || !asGet) return reject(order, 404, "malformed", "no such order");
    // Set by finalize: the first poll of the order reads "processing", the next one "valid" with
    // the certificate's URL.
    if (it->second.processingPolls > 0) {
      --it->second.processingPolls;
      return object(200, processingOrderJSON(n));
    }
    return object(200, orderJSON(n));
  }

  fakeResponse onFinalize(int n, json& payload) {
    auto it = orders.find(n);
    if (it == orders.end()) return reject(finalize, 404, "malformed", "no such order");
    orderState& o = it->second;
    // A second finalize is refused as well, since the first left the order "valid".
    if (o.status != "ready") return reject(finalize, 403, "orderNotReady", "order is " + o.status);
    auto csr64 = payload.is_object() && payload.contains("csr") && payload["csr"].is_string()
                     ? acme::base64URLDecode(payload["csr"].get<std::string>())
                     : std::nullopt;
    if (!csr64) return reject(finalize, 400, "malformed", "Error decoding Base64url-encoded CSR");
    auto acct = accounts.find(o.account);
    auto pem =
        issue(o.host, text(*csr64), acct == accounts.end() ? nullptr : acct->second.key.get());
    // The order stays "ready" after a bad request, so the client may send another one.
    if (!pem.ok()) return reject(finalize, 400, "badCSR", pem.error().Text());
    o.certPEM = std::move(*pem);
    o.status = "valid";
    o.processingPolls = 1;
    return object(200, processingOrderJSON(n));
  }

  fakeResponse onCert(webutil::Request& r, int n, bool asGet) {
    // A certificate has its order's number: /cert/2 serves what order 2 was issued.
    auto it = orders.find(n);
    if (it == orders.end() || it->second.certPEM.empty() || !asGet) {
      return reject(cert, 404, "malformed", "no such certificate");
    }
    // The header must be this one type exactly; a list or a wildcard does not count.
    if (r.header.Get("Accept") != "application/pem-certificate-chain") {
      return reject(cert, 406, "malformed", "Accept must be application/pem-certificate-chain");
    }
    fakeResponse ok;
    ok.SetHeader("Content-Type", "application/pem-certificate-chain");
    ok.body = it->second.certPEM;
    return ok;
  }

  void serve(webutil::ResponseWriter& w, webutil::Request& r) {
    static const std::pair<std::string_view, std::string_view> routes[] = {
        {"/dir", directory},      {"/nonce", newNonce},     {"/new-account", newAccount},
        {"/new-order", newOrder}, {"/authz/", authz},       {"/chal/", challenge},
        {"/order/", order},       {"/finalize/", finalize}, {"/cert/", cert},
    };
    std::string_view step = "unknown", id;
    for (const auto& [prefix, name] : routes) {
      // A route that ends in a slash is a prefix with an id behind it: "/order/7" is step order
      // with id "7". The others must match in full, so "/new-order/7" is unknown.
      bool dirRoute = prefix.back() == '/';
      if (dirRoute ? r.path.starts_with(prefix) : r.path == prefix) {
        step = name;
        id = std::string_view(r.path).substr(prefix.size());
        break;
      }
    }
    std::unique_lock lock(mu);
    // Counted before the request is judged, so refused ones count too. The hook gets n, the number
    // of this request within its step, starting at 1.
    int n = ++counts[std::string(step)];
    fakeResponse resp = handle(step, r, id);
    if (resp.status != 204 && resp.status != 200 && resp.status != 201 && resp.headers.empty()) {
      resp.SetHeader("Content-Type", "application/problem+json");
    }
    // Errors carry a fresh nonce as well, which lets a client that got badNonce try again at once.
    resp.SetHeader("Replay-Nonce", nonce());
    resp.SetHeader("Link", "<" + base + "/dir>;rel=\"index\"");
    // Copied and then called without the lock, so a hook may use the fake's own methods or wait
    // without holding up other requests. It runs before anything is written.
    hookFunc h = hook;
    lock.unlock();
    if (h) h(step, n, resp);
    for (const auto& [k, v] : resp.headers) w.Headers().Add(k, v);
    w.WriteHeader(resp.status);
    // A response to HEAD must have no body.
    if (!resp.body.empty() && r.method != "HEAD") (void)w.Write(resp.body);
  }
};

// Makes the self-signed root, then opens the port and starts the serving thread. A failure to sign
// or to listen ends the program, as no test could go on.
FakeCA::FakeCA() : p(std::make_unique<impl>()) {
  p->caKey.reset(EVP_EC_gen("P-256"));
  p->caCert.reset(X509_new());
  X509* c = p->caCert.get();
  ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
  X509_set_version(c, 2);
  // The root starts a day ago and the certificates an hour ago by default, so the root's validity
  // encloses theirs.
  X509_gmtime_adj(X509_getm_notBefore(c), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 3650L * 24 * 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("fake ACME root"), -1, -1, 0);
  // The issuer is copied from the subject, so the name entry must have been added before.
  X509_set_issuer_name(c, X509_get_subject_name(c));
  X509_set_pubkey(c, p->caKey.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, c, c, nullptr, nullptr, 0);
  // Verifiers accept a v3 certificate as an issuer only if it says that it is a CA.
  acme::x509ExtPtr bc(
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE"));
  X509_add_ext(c, bc.get(), -1);
  if (X509_sign(c, p->caKey.get(), EVP_sha256()) <= 0) lib::Fatalf("fake CA: cannot sign");

  auto srv = webutil::HTTPServer::Listen(
      "127.0.0.1:0",
      [q = p.get()](webutil::ResponseWriter& w, webutil::Request& r) { q->serve(w, r); },
      webutil::ServerOptions{.threads = 4});
  if (!srv.ok()) lib::Fatalf("fake CA: {}", srv.error());
  p->server = std::move(*srv);
  // Port 0 lets the system choose a free port, so the address is known only after Listen.
  p->base = fmt::format("http://127.0.0.1:{}", p->server->Port());
  // Started last, because serve needs base for the URLs it checks and sends.
  p->serving = std::thread([s = p->server.get()] { (void)s->Serve(); });
}

FakeCA::~FakeCA() {
  // Shutdown lets Serve return; the join then waits for it before impl, which the handlers use, is
  // destroyed.
  p->server->Shutdown();
  if (p->serving.joinable()) p->serving.join();
}

std::string FakeCA::DirectoryURL() const { return p->base + "/dir"; }

std::string FakeCA::RootPEM() const {
  acme::bioPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), p->caCert.get());
  return acme::bioString(b.get());
}

void FakeCA::SetValidator(validatorFunc v) {
  std::lock_guard lock(p->mu);
  p->validator = std::move(v);
}
void FakeCA::SetHook(hookFunc h) {
  std::lock_guard lock(p->mu);
  p->hook = std::move(h);
}
void FakeCA::RejectNonces(int n) {
  std::lock_guard lock(p->mu);
  // Replaces what was left of an earlier count and does not add to it; 0 ends the rejections.
  p->rejectNonces = n;
}
// Applies to certificates issued from now on. An offset of -2 h with a lifetime of 1 h gives one
// that expired an hour ago.
void FakeCA::SetValidity(std::chrono::seconds notBeforeOffset, std::chrono::seconds lifetime) {
  std::lock_guard lock(p->mu);
  p->notBeforeOffset = notBeforeOffset;
  p->lifetime = lifetime;
}
void FakeCA::SetAuthzValid(bool valid) {
  std::lock_guard lock(p->mu);
  // Read when an order is made, so existing authorizations keep their status.
  p->authzValid = valid;
}
void FakeCA::ForgetAccounts() {
  std::lock_guard lock(p->mu);
  // Orders, authorizations and the id counter stay, so a key that registers again gets a new
  // number and its old account URL remains unknown.
  p->accounts.clear();
}
// A step that has not been requested counts as 0; paths without a route are counted together under
// "unknown".
int FakeCA::Count(std::string_view step) const {
  std::lock_guard lock(p->mu);
  auto it = p->counts.find(step);
  return it == p->counts.end() ? 0 : it->second;
}
std::vector<std::string> FakeCA::Rejections() const {
  std::lock_guard lock(p->mu);
  return p->rejections;
}

// Waits in milliseconds keep tests of polling, retries and timeouts short. maxPollDelay is far
// below the one second that onAuthz names in its Retry-After header.
acme::timing FastTiming() {
  using namespace std::chrono_literals;
  acme::timing t;
  t.pollInterval = 1ms;
  t.maxPollDelay = 5ms;
  t.pollTimeout = 300ms;
  t.exchangeTimeout = 5s;
  t.retryMin = 20ms;
  t.retryMax = 40ms;
  return t;
}

}  // namespace acmetest
