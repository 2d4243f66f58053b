// The ACME account key (ECDSA P-256) and the JSON Web Signatures made with it: the key's JWK
// and RFC 7638 thumbprint, key authorizations, and requests in the flattened JWS JSON form.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace acme {

// base64URL is base64 with the URL alphabet ("-", "_") and no "=" padding.
std::string base64URL(std::span<const std::uint8_t> data);
std::string base64URL(std::string_view data);
// base64URLDecode reads unpadded base64url; any other byte, padding included, gives nothing.
std::optional<std::vector<std::uint8_t>> base64URLDecode(std::string_view text);
// isBase64URL reports whether text is non-empty and made of base64url characters only, as
// nonces and challenge tokens must be.
bool isBase64URL(std::string_view text);

// sha256 returns the 32-byte digest of data.
std::vector<std::uint8_t> sha256(std::string_view data);

// accountKey is the P-256 key that signs every request of one ACME account. Copies share the
// key, which is never changed after it is made; safe to use from several threads.
class accountKey {
 public:
  // Generate makes a new random key.
  static lib::Result<accountKey> Generate();
  // FromPEM reads a PEM private key; anything but an EC key on P-256 is refused.
  static lib::Result<accountKey> FromPEM(std::string_view pem);

  // PEM returns the key in PKCS#8 PEM form, as FromPEM reads it.
  std::string PEM() const;
  // JWK is the public key as {"crv":"P-256","kty":"EC","x":"…","y":"…"}: members in this
  // order, no white space, coordinates as 32 big-endian bytes in base64url. This exact text is
  // what the thumbprint hashes.
  const std::string& JWK() const { return jwk; }
  // Thumbprint is base64url(SHA-256(JWK())).
  const std::string& Thumbprint() const { return thumbprint; }
  // KeyAuthorization is token "." thumbprint, what a challenge proves.
  std::string KeyAuthorization(std::string_view token) const;
  // Sign returns the ES256 signature of data in its JWS form: R and S as 32 bytes each.
  lib::Result<std::vector<std::uint8_t>> Sign(std::string_view data) const;

  EVP_PKEY* Key() const { return key.get(); }

  // fromParts assembles a key whose JWK has been computed (used by Generate and FromPEM).
  static accountKey fromParts(std::shared_ptr<EVP_PKEY> k, std::string jwk);

 private:
  std::shared_ptr<EVP_PKEY> key;
  std::string jwk;
  std::string thumbprint;
};

// protectedHeader returns the JWS protected header of one request, exactly as it is encoded:
// {"alg":"ES256","nonce":…,"url":…,"jwk":…} before the account exists (kid empty), else
// {"alg":"ES256","nonce":…,"url":…,"kid":…}.
std::string protectedHeader(const accountKey& key, std::string_view kid, std::string_view nonce,
                            std::string_view url);

// signJWS returns the request body {"protected":…,"payload":…,"signature":…}. An empty payload
// stays empty: that is a POST-as-GET.
lib::Result<std::string> signJWS(const accountKey& key, std::string_view kid,
                                 std::string_view nonce, std::string_view url,
                                 std::string_view payload);

// jsonString returns text as a quoted JSON string; bytes that are not UTF-8 become U+FFFD.
std::string jsonString(std::string_view text);

}  // namespace acme
