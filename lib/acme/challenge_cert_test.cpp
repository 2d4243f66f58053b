/*
 * Checks newChallengeCertificate by reading its result back through OpenSSL. The first test goes
 * through names, proof extension, signature and validity for a fixed name and key authorization;
 * the others cover fresh keys and names too long for a common name. No network or client is
 * involved.
 */
#include "lib/acme/challenge_cert.hpp"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <string>
#include <vector>

#include "lib/acme/ossl.hpp"
#include "lib/base/basetest/error_matchers.hpp"

namespace {

// Two digits make one byte: "0420" gives 0x04, 0x20. An odd last digit is ignored, and a pair that
// does not start with a hex digit makes std::stoi throw.
std::vector<std::uint8_t> fromHex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(newChallengeCertificate, CarriesTheProofInACriticalExtensionAndOneName) {
  auto ck = acme::newChallengeCertificate("hub.test", "tok.en");
  ASSERT_OK(ck);
  // Borrowed from ck, which must outlive x; the test does not free it.
  X509* x = (*ck)->leaf;
  ASSERT_NE(x, nullptr);

  // Exactly one subjectAltName entry, a dNSName equal to the identifier.
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  int type = 0;
  // The get0 call lends the string, so freeing names below is enough.
  auto* v =
      static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, 0), &type));
  EXPECT_EQ(type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                        static_cast<std::size_t>(ASN1_STRING_length(v))),
            "hub.test");
  GENERAL_NAMES_free(names);

  // id-pe-acmeIdentifier, critical, whose extnValue is the DER OCTET STRING of the digest.
  acme::asn1ObjectPtr oid(OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1));
  // The OID is spelled out here and not taken from acmeIdentifierOID, so a wrong change to that
  // constant fails the test.
  int idx = X509_get_ext_by_OBJ(x, oid.get(), -1);
  ASSERT_GE(idx, 0);
  // The search goes on after idx, so a negative result means that no second one follows.
  EXPECT_LT(X509_get_ext_by_OBJ(x, oid.get(), idx), 0) << "the extension appears twice";
  X509_EXTENSION* ext = X509_get_ext(x, idx);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
  std::vector<std::uint8_t> got(ASN1_STRING_get0_data(data),
                                ASN1_STRING_get0_data(data) + ASN1_STRING_length(data));
  // Compares 34 bytes, the two header bytes and the 32 of the digest. The expected digest belongs
  // to "tok.en" and must change with it.
  EXPECT_EQ(got, fromHex("0420"
                         "d7b1e55aea975e1f209fde831bfa1349c2d1c3701ab90a01eb1c153d1d097fa6"));

  // Self-signed with its own key, valid now.
  EXPECT_EQ(X509_verify(x, (*ck)->key), 1);
  EXPECT_EQ(X509_check_private_key(x, (*ck)->key), 1);
  auto now = std::chrono::system_clock::now();
  EXPECT_LT((*ck)->notBefore, now);
  EXPECT_GT((*ck)->notAfter, now + std::chrono::hours(24));
  // Also shows that the stack exists, since a null one would count as -1.
  EXPECT_EQ(sk_X509_num((*ck)->intermediates), 0);
}

TEST(newChallengeCertificate, EachCertificateHasItsOwnKey) {
  auto a = acme::newChallengeCertificate("hub.test", "tok.en");
  auto b = acme::newChallengeCertificate("hub.test", "tok.en");
  ASSERT_OK(a);
  ASSERT_OK(b);
  // EVP_PKEY_eq gives 1 only for equal keys.
  EXPECT_NE(EVP_PKEY_eq((*a)->key, (*b)->key), 1);
}

TEST(newChallengeCertificate, LongNamesStayInTheAltNameOnly) {
  // A common name holds 64 characters at most; a longer host name must still work.
  std::string name = std::string(63, 'a') + "." + std::string(40, 'b') + ".test";
  auto ck = acme::newChallengeCertificate(name, "tok.en");
  ASSERT_OK(ck);
  EXPECT_EQ(X509_check_host((*ck)->leaf, name.data(), name.size(), 0, nullptr), 1);
}

}  // namespace
