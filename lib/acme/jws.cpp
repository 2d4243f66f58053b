/*
 * Holds the account key and turns request payloads into signed JWS bodies. A key, whether
 * generated or read from PEM, passes through one check that accepts only P-256 and prepares its
 * public JWK and thumbprint once. For a request, the protected header and the payload are encoded
 * separately, joined with a dot and signed in exactly that form. OpenSSL failures become error
 * results, except in PEM(), which returns empty text.
 */
#include "lib/acme/jws.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "lib/acme/ossl.hpp"
#include "lib/base/encoding.hpp"

namespace acme {

namespace {

constexpr std::size_t coordinateSize = 32;  // P-256 field elements and ECDSA halves

// Returns one public coordinate at its full 32 bytes, 43 characters once encoded. Dropping a
// leading zero byte would change the JWK and with it the thumbprint.
lib::Result<std::string> coordinate(EVP_PKEY* k, const char* param) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(k, param, &raw) != 1) return osslError("reading the account key");
  // The call above allocated the number; bn owns it from here on, whichever way the function
  // returns.
  bnPtr bn(raw);
  std::uint8_t out[coordinateSize];
  if (BN_bn2binpad(bn.get(), out, sizeof out) != static_cast<int>(sizeof out)) {
    return osslError("reading the account key");
  }
  return base64URL(std::span<const std::uint8_t>(out, sizeof out));
}

lib::Result<accountKey> fromKey(pkeyPtr k);

}  // namespace

// Standard base64 with two letters swapped and the padding dropped: the byte 0xFB gives "+w==" and
// then "-w".
std::string base64URL(std::span<const std::uint8_t> data) {
  std::string s = lib::Base64Encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

std::string base64URL(std::string_view data) {
  return base64URL(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()),
                                                 data.size()));
}

// Empty text and "=" padding are both refused, so a decoder that accepts empty input has to test
// for it first.
bool isBase64URL(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> base64URLDecode(std::string_view text) {
  if (text.empty()) return std::vector<std::uint8_t>{};
  // A remainder of 1 cannot occur in valid text: a single character carries 6 bits, less than a
  // byte.
  if (!isBase64URL(text) || text.size() % 4 == 1) return std::nullopt;
  std::string s(text);
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s.push_back('=');
  return lib::Base64Decode(s);
}

std::vector<std::uint8_t> sha256(std::string_view data) {
  std::vector<std::uint8_t> out(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

// Returns the text quoted and escaped. Invalid UTF-8 is replaced, because dump would otherwise
// throw on it.
std::string jsonString(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

lib::Result<accountKey> fromKey(pkeyPtr k) {
  if (!EVP_PKEY_is_a(k.get(), "EC")) return lib::Error::New("account key: not an EC key");
  char group[64] = {};
  std::size_t n = 0;
  if (EVP_PKEY_get_group_name(k.get(), group, sizeof group, &n) != 1 ||
      std::string_view(group, n) != "prime256v1") {
    // Empties OpenSSL's error queue, so that a later failure does not report this one.
    ERR_clear_error();
    return lib::Error::New("account key: not a P-256 key");
  }
  auto x = coordinate(k.get(), OSSL_PKEY_PARAM_EC_PUB_X);
  if (!x.ok()) return x.error();
  auto y = coordinate(k.get(), OSSL_PKEY_PARAM_EC_PUB_Y);
  if (!y.ok()) return y.error();
  // The JWK is written by hand with its members in alphabetical order and no spaces, because the
  // thumbprint is a hash of these exact bytes. The coordinates are base64url and need no escaping.
  return accountKey::fromParts(
      std::shared_ptr<EVP_PKEY>(k.release(), EVP_PKEY_free),
      R"({"crv":"P-256","kty":"EC","x":")" + *x + R"(","y":")" + *y + R"("})");
}

}  // namespace

accountKey accountKey::fromParts(std::shared_ptr<EVP_PKEY> k, std::string jwk) {
  accountKey out;
  out.key = std::move(k);
  out.jwk = std::move(jwk);
  // Hashes out.jwk, as the parameter has been moved from by now.
  out.thumbprint = base64URL(sha256(out.jwk));
  return out;
}

lib::Result<accountKey> accountKey::Generate() {
  pkeyPtr k(EVP_EC_gen("P-256"));
  if (!k) return osslError("making the account key");
  return fromKey(std::move(k));
}

lib::Result<accountKey> accountKey::FromPEM(std::string_view pem) {
  bioPtr b = memBIO(pem);
  pkeyPtr k(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
  if (!k) return osslError("reading the account key");
  return fromKey(std::move(k));
}

std::string accountKey::PEM() const {
  bioPtr b(BIO_new(BIO_s_mem()));
  if (!b ||
      PEM_write_bio_PrivateKey(b.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return {};
  }
  return bioString(b.get());
}

// For the token "abc" this gives "abc.", followed by the 43 characters of the thumbprint.
std::string accountKey::KeyAuthorization(std::string_view token) const {
  return std::string(token) + "." + thumbprint;
}

lib::Result<std::vector<std::uint8_t>> accountKey::Sign(std::string_view data) const {
  mdCtxPtr ctx(EVP_MD_CTX_new());
  std::size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    return osslError("signing");
  }
  // The first call gave only an upper bound; the second sets len to the real size, which varies
  // from one signature to the next.
  std::vector<std::uint8_t> der(len);
  if (EVP_DigestSign(ctx.get(), der.data(), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return osslError("signing");
  }
  // OpenSSL gives a DER ECDSA-Sig-Value; JWS wants the two halves side by side.
  const unsigned char* p = der.data();
  ecdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return osslError("signing");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s still belong to sig and must not be freed here.
  ECDSA_SIG_get0(sig.get(), &r, &s);
  std::vector<std::uint8_t> out(2 * coordinateSize);
  // Each half is padded to 32 bytes, so the result is 64 bytes long even when a number is short.
  if (BN_bn2binpad(r, out.data(), coordinateSize) != static_cast<int>(coordinateSize) ||
      BN_bn2binpad(s, out.data() + coordinateSize, coordinateSize) !=
          static_cast<int>(coordinateSize)) {
    return osslError("signing");
  }
  return out;
}

// Names the key in exactly one way: the full JWK while there is no account URL, as in a
// registration, and the kid afterwards. The JWK is already JSON and goes in as it is; the other
// values are quoted.
std::string protectedHeader(const accountKey& key, std::string_view kid, std::string_view nonce,
                            std::string_view url) {
  std::string h = R"({"alg":"ES256","nonce":)" + jsonString(nonce) + R"(,"url":)" + jsonString(url);
  if (kid.empty()) {
    h += R"(,"jwk":)" + key.JWK();
  } else {
    h += R"(,"kid":)" + jsonString(kid);
  }
  h += "}";
  return h;
}

lib::Result<std::string> signJWS(const accountKey& key, std::string_view kid,
                                 std::string_view nonce, std::string_view url,
                                 std::string_view payload) {
  std::string prot = base64URL(protectedHeader(key, kid, nonce, url));
  std::string pay = base64URL(payload);
  // Signs the encoded texts, not the originals, so the body below must carry the same two strings.
  // An empty payload stays an empty string, which makes the request a POST-as-GET.
  auto sig = key.Sign(prot + "." + pay);
  if (!sig.ok()) return sig.error();
  return R"({"protected":")" + prot + R"(","payload":")" + pay + R"(","signature":")" +
         base64URL(*sig) + R"("})";
}

}  // namespace acme
