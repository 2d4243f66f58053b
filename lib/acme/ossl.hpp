// Owning handles for the OpenSSL objects of the ACME client, and the error text of OpenSSL's
// thread-local error queue.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace acme {

template <class T, void (*F)(T*)>
struct osslDeleter {
  void operator()(T* p) const { F(p); }
};
template <class T, void (*F)(T*)>
using osslPtr = std::unique_ptr<T, osslDeleter<T, F>>;

using pkeyPtr = osslPtr<EVP_PKEY, EVP_PKEY_free>;
using x509Ptr = osslPtr<X509, X509_free>;
using bioPtr = osslPtr<BIO, BIO_free_all>;
using mdCtxPtr = osslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using pkeyCtxPtr = osslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using bnPtr = osslPtr<BIGNUM, BN_free>;
using x509ReqPtr = osslPtr<X509_REQ, X509_REQ_free>;
using x509ExtPtr = osslPtr<X509_EXTENSION, X509_EXTENSION_free>;
using ecdsaSigPtr = osslPtr<ECDSA_SIG, ECDSA_SIG_free>;
using asn1OctetPtr = osslPtr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using asn1ObjectPtr = osslPtr<ASN1_OBJECT, ASN1_OBJECT_free>;
using generalNamesPtr = osslPtr<GENERAL_NAMES, GENERAL_NAMES_free>;
using x509NamePtr = osslPtr<X509_NAME, X509_NAME_free>;

// osslError returns "what: <OpenSSL's reason>" and empties the thread's error queue, so that
// a later failure never reports an old reason.
lib::Error osslError(std::string_view what);

// memBIO returns a read-only memory BIO over data, which must outlive it.
bioPtr memBIO(std::string_view data);
// bioString returns what has been written into a memory BIO.
std::string bioString(BIO* b);

}  // namespace acme
