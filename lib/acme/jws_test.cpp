#include "lib/acme/jws.hpp"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include "lib/acme/ossl.hpp"
#include "lib/base/basetest/error_matchers.hpp"

namespace {

// A fixed P-256 key; the expected values below were computed from it independently.
constexpr std::string_view testKeyPEM = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgNz70Lt0lL+P/9Wvr
uO+vW4L/+AF+K5zVTRdZW408XnuhRANCAAQwDHtImpOtI5kMmvg+LHqzmMVjJ7k7
40CGoqymUjbjYoK78eDSArEGco33SJwphjLyLEgf8oFHgUA4IRhpQZVV
-----END PRIVATE KEY-----
)";
constexpr std::string_view testJWK =
    R"({"crv":"P-256","kty":"EC","x":"MAx7SJqTrSOZDJr4Pix6s5jFYye5O-NAhqKsplI242I",)"
    R"("y":"grvx4NICsQZyjfdInCmGMvIsSB_ygUeBQDghGGlBlVU"})";
constexpr std::string_view testThumbprint = "k1uXmZFrSGPsH8N4vldIKY9L86wdEYBq7CdXXU2ujOE";

acme::accountKey testKey() {
  auto k = acme::accountKey::FromPEM(testKeyPEM);
  EXPECT_OK(k);
  return k.ok() ? *k : acme::accountKey{};
}

std::string decoded(std::string_view b64) {
  auto d = acme::base64URLDecode(b64);
  EXPECT_TRUE(d) << b64;
  return d ? std::string(d->begin(), d->end()) : "";
}

// verifies checks a raw R||S ES256 signature against the key's public half.
bool verifies(const acme::accountKey& key, std::string_view data, std::string_view sig64) {
  auto sig = acme::base64URLDecode(sig64);
  if (!sig || sig->size() != 64) return false;
  acme::ecdsaSigPtr s(ECDSA_SIG_new());
  ECDSA_SIG_set0(s.get(), BN_bin2bn(sig->data(), 32, nullptr),
                 BN_bin2bn(sig->data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int n = i2d_ECDSA_SIG(s.get(), &der);
  acme::mdCtxPtr ctx(EVP_MD_CTX_new());
  bool ok = EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.Key()) == 1 &&
            EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(n),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

TEST(base64URL, EncodesWithoutPaddingAndDecodesOnlyItsOwnAlphabet) {
  struct row {
    std::string bytes;
    std::string text;
  };
  const row rows[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"\xfb\xff\xbf", "-_-_"},
      {std::string("\x00\x10\x83", 3), "ABCD"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(acme::base64URL(r.bytes), r.text);
    EXPECT_EQ(decoded(r.text), r.bytes);
  }
  for (std::string_view bad : {"Zg==", "Zm8=", "+/+/", "Zm9v!", "Z", "Zm 9"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(acme::base64URLDecode(bad));
  }
}

TEST(accountKey, KnownKeyGivesItsJWKThumbprintAndKeyAuthorization) {
  acme::accountKey k = testKey();
  EXPECT_EQ(k.JWK(), testJWK);
  EXPECT_EQ(k.Thumbprint(), testThumbprint);
  EXPECT_EQ(k.KeyAuthorization("tok_en-1"), "tok_en-1." + std::string(testThumbprint));

  // The PEM form reads back as the same key.
  auto again = acme::accountKey::FromPEM(k.PEM());
  ASSERT_OK(again);
  EXPECT_EQ(again->JWK(), testJWK);
}

TEST(accountKey, GeneratedKeysDifferAndSurviveTheirPEM) {
  auto a = acme::accountKey::Generate();
  auto b = acme::accountKey::Generate();
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_NE(a->JWK(), b->JWK());
  auto back = acme::accountKey::FromPEM(a->PEM());
  ASSERT_OK(back);
  EXPECT_EQ(back->Thumbprint(), a->Thumbprint());
}

TEST(accountKey, RefusesKeysOtherThanP256) {
  constexpr std::string_view p384 = R"(-----BEGIN PRIVATE KEY-----
MIG2AgEAMBAGByqGSM49AgEGBSuBBAAiBIGeMIGbAgEBBDCOld67IopaA8daktYZ
k/rPh5qkbQuHmegnVsIlBEeCCdbD4GxKx9QqtF+yFpOWyx+hZANiAASzXRvKJCuk
zBkAf238nyhoXXPTcvl7YF3U46cLmGPEHHTR6lX19z78Vdd1t156+/CBTXLt16BB
8gtVCvtGjkjt1hS1dJnASTYYjVyd5QNfqxaFhhIPhHaWN1xN6PwCF/0=
-----END PRIVATE KEY-----
)";
  struct row {
    std::string_view name;
    std::string pem;
    std::string_view want;
  };
  acme::pkeyPtr ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  ASSERT_TRUE(ed);
  acme::bioPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(b.get(), ed.get(), nullptr, nullptr, 0, nullptr, nullptr);
  const row rows[] = {
      {"P-384", std::string(p384), "not a P-256 key"},
      {"Ed25519", acme::bioString(b.get()), "not an EC key"},
      {"garbage", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "reading the account key"},
      {"empty", "", "reading the account key"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto k = acme::accountKey::FromPEM(r.pem);
    ASSERT_THAT(k, testing::Not(basetest::IsOk()));
    EXPECT_NE(k.error().Text().find(r.want), std::string::npos) << k.error().Text();
  }
}

TEST(signJWS, ProtectedHeaderPayloadAndSignatureAreExact) {
  acme::accountKey k = testKey();
  struct row {
    std::string_view name, kid, nonce, url, payload;
    std::string_view protected64, payload64;
  };
  const row rows[] = {
      {"new account with jwk", "", "abc-_123", "https://ca.test/new-acct",
       R"({"termsOfServiceAgreed":true})",
       "eyJhbGciOiJFUzI1NiIsIm5vbmNlIjoiYWJjLV8xMjMiLCJ1cmwiOiJodHRwczovL2NhLnRlc3QvbmV3LWFjY3Qi"
       "LCJqd2siOnsiY3J2IjoiUC0yNTYiLCJrdHkiOiJFQyIsIngiOiJNQXg3U0pxVHJTT1pESnI0UGl4NnM1akZZeWU1"
       "Ty1OQWhxS3NwbEkyNDJJIiwieSI6Imdydng0TklDc1FaeWpmZEluQ21HTXZJc1NCX3lnVWVCUURnaEdHbEJsVlUi"
       "fX0",
       "eyJ0ZXJtc09mU2VydmljZUFncmVlZCI6dHJ1ZX0"},
      {"POST-as-GET with kid", "https://ca.test/acct/1", "n1", "https://ca.test/order/7", "",
       "eyJhbGciOiJFUzI1NiIsIm5vbmNlIjoibjEiLCJ1cmwiOiJodHRwczovL2NhLnRlc3Qvb3JkZXIvNyIsImtpZCI6"
       "Imh0dHBzOi8vY2EudGVzdC9hY2N0LzEifQ",
       ""},
      {"challenge answer", "https://ca.test/acct/1", "n1", "https://ca.test/order/7", "{}",
       "eyJhbGciOiJFUzI1NiIsIm5vbmNlIjoibjEiLCJ1cmwiOiJodHRwczovL2NhLnRlc3Qvb3JkZXIvNyIsImtpZCI6"
       "Imh0dHBzOi8vY2EudGVzdC9hY2N0LzEifQ",
       "e30"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto body = acme::signJWS(k, r.kid, r.nonce, r.url, r.payload);
    ASSERT_OK(body);
    auto j = nlohmann::json::parse(*body);
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(j["protected"], r.protected64);
    EXPECT_EQ(j["payload"], r.payload64);
    std::string sig = j["signature"];
    EXPECT_EQ(acme::base64URLDecode(sig)->size(), 64u);  // R and S, not DER
    EXPECT_TRUE(verifies(k, std::string(r.protected64) + "." + std::string(r.payload64), sig));
    EXPECT_FALSE(verifies(k, std::string(r.protected64) + ".e30x", sig));
  }
}

TEST(protectedHeader, EscapesWhatTheAuthoritySent) {
  acme::accountKey k = testKey();
  std::string h =
      acme::protectedHeader(k, "https://ca.test/a\"b", "n", "https://ca.test/\\\x01\xff");
  auto j = nlohmann::json::parse(h, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << h;
  EXPECT_EQ(j["kid"], "https://ca.test/a\"b");
  EXPECT_EQ(j["url"], "https://ca.test/\\\x01\xef\xbf\xbd");  // a stray byte becomes U+FFFD
}

}  // namespace
