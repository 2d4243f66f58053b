// Making certifiedKey values: from the PEM texts that the authority sends and the cache keeps,
// or from objects in memory; and the checks a certificate must pass before it is served.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "lib/acme/manager.hpp"
#include "lib/acme/ossl.hpp"
#include "lib/base/error.hpp"

namespace acme {

// newCertifiedKey takes the leaf, its intermediates (may be null: none) and the key, and fills
// in the validity times. Fails when the key does not belong to the leaf.
lib::Result<std::shared_ptr<const certifiedKey>> newCertifiedKey(x509Ptr leaf,
                                                                 STACK_OF(X509) * intermediates,
                                                                 pkeyPtr key);

// parseCertifiedKey reads a PEM chain (leaf first, then its intermediates) and a PEM private
// key. When host is not empty, the leaf must be valid for that name.
lib::Result<std::shared_ptr<const certifiedKey>> parseCertifiedKey(std::string_view chainPEM,
                                                                   std::string_view keyPEM,
                                                                   std::string_view host);

// chainPEM returns the leaf and its intermediates in PEM form; keyPEM the private key in
// PKCS#8 PEM form.
std::string chainPEM(const certifiedKey& ck);
std::string keyPEM(EVP_PKEY* key);

// asn1ToTime converts a certificate time; false when it cannot be read.
bool asn1ToTime(const ASN1_TIME* t, std::chrono::system_clock::time_point& out);

// printDuration prints a wait as "250ms", "45s", "1m30s", "1h" (whole seconds from 1s up).
std::string printDuration(std::chrono::milliseconds d);

// formatTime prints a time as "2006-01-02 15:04:05 UTC".
std::string formatTime(std::chrono::system_clock::time_point t);

}  // namespace acme
