/*
 * Builds the self-signed certificate that answers a tls-alpn-01 challenge. newChallengeCertificate
 * makes a key, fills in serial, validity and names, lets the two helpers add the extensions, and
 * signs last. The result goes through newCertifiedKey, so it has the same type and key check as a
 * certificate from the authority. No state is kept between calls.
 */
#include "lib/acme/challenge_cert.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rand.h>

#include <string>

#include "lib/acme/certified_key.hpp"
#include "lib/acme/jws.hpp"
#include "lib/acme/ossl.hpp"

namespace acme {

namespace {

// Starting an hour back lets a peer whose clock runs up to an hour behind still find the
// certificate valid.
constexpr long challengeBackdate = 60L * 60;           // seconds
constexpr long challengeLifetime = 7L * 24 * 60 * 60;  // seconds

// addDNSName adds the subjectAltName extension with the one dNSName name.
bool addDNSName(X509* x, std::string_view name) {
  generalNamesPtr names(GENERAL_NAMES_new());
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  if (!names || gn == nullptr || ia5 == nullptr ||
      ASN1_STRING_set(ia5, name.data(), static_cast<int>(name.size())) != 1) {
    GENERAL_NAME_free(gn);
    ASN1_IA5STRING_free(ia5);
    return false;
  }
  // Ownership moves in two steps: gn takes ia5 here, and names takes gn at the push. So a failure
  // before this line frees both, and a failed push frees gn alone.
  GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
  if (sk_GENERAL_NAME_push(names.get(), gn) == 0) {
    GENERAL_NAME_free(gn);
    return false;
  }
  return X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

// addAcmeIdentifier adds the critical extension whose extnValue is the DER of an OCTET STRING
// holding the digest: the bytes 04 20, then the 32 digest bytes.
bool addAcmeIdentifier(X509* x, std::string_view keyAuthorization) {
  std::vector<std::uint8_t> der = {0x04, 0x20};
  std::vector<std::uint8_t> digest = sha256(keyAuthorization);
  der.insert(der.end(), digest.begin(), digest.end());
  asn1OctetPtr value(ASN1_OCTET_STRING_new());
  asn1ObjectPtr oid(OBJ_txt2obj(acmeIdentifierOID, 1));
  if (!value || !oid ||
      ASN1_OCTET_STRING_set(value.get(), der.data(), static_cast<int>(der.size())) != 1) {
    return false;
  }
  // The 34 bytes in value become the extnValue content, so the digest keeps its own inner OCTET
  // STRING header. X509_add_ext stores a copy, and ext is still freed here.
  x509ExtPtr ext(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, value.get()));
  return ext && X509_add_ext(x, ext.get(), -1) == 1;
}

}  // namespace

lib::Result<std::shared_ptr<const certifiedKey>> newChallengeCertificate(
    std::string_view name, std::string_view keyAuthorization) {
  ERR_clear_error();
  if (name.empty()) return lib::Error::New("challenge certificate: empty name");
  pkeyPtr key(EVP_EC_gen("P-256"));
  x509Ptr x(X509_new());
  if (!key || !x) return osslError("challenge certificate");

  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return osslError("challenge certificate");
  // The top bit is the sign in DER: a first byte of 0xff becomes 0x7f.
  serial[0] &= 0x7f;  // a positive serial number
  bnPtr sn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!sn || BN_to_ASN1_INTEGER(sn.get(), X509_get_serialNumber(x.get())) == nullptr) {
    return osslError("challenge certificate");
  }

  // Version 2 encodes X.509 v3, the version that allows extensions.
  bool ok = X509_set_version(x.get(), 2) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x.get()), -challengeBackdate) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(x.get()), challengeLifetime) != nullptr &&
            X509_set_pubkey(x.get(), key.get()) == 1;
  // A common name holds at most 64 characters; the name itself is in the subjectAltName.
  X509_NAME* subject = X509_get_subject_name(x.get());
  // For a longer name the subject stays empty, and so does the issuer copied from it below.
  if (ok && name.size() <= 64) {
    ok = X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>(name.data()),
                                    static_cast<int>(name.size()), -1, 0) == 1;
  }
  // The order matters: the issuer is copied once the subject is complete, and the signature comes
  // last because it covers all the other fields. X509_sign returns the signature's length, hence
  // the test for more than 0.
  ok = ok && X509_set_issuer_name(x.get(), subject) == 1 && addDNSName(x.get(), name) &&
       addAcmeIdentifier(x.get(), keyAuthorization) &&
       X509_sign(x.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return osslError("challenge certificate");
  return newCertifiedKey(std::move(x), nullptr, std::move(key));
}

}  // namespace acme
