// The TLS-ALPN-01 validation certificate (RFC 8737) that the listener presents to the
// authority while a challenge for a name is pending.
#pragma once

#include <memory>
#include <string_view>

#include "lib/acme/manager.hpp"
#include "lib/base/error.hpp"

namespace acme {

// acmeIdentifierOID is id-pe-acmeIdentifier, the extension that carries the proof.
inline constexpr const char* acmeIdentifierOID = "1.3.6.1.5.5.7.1.31";

// newChallengeCertificate makes a self-signed certificate with a new P-256 key: one
// subjectAltName dNSName, name, and the critical acmeIdentifier extension whose value is the
// DER OCTET STRING of SHA-256(keyAuthorization). Valid from an hour ago for seven days.
lib::Result<std::shared_ptr<const certifiedKey>> newChallengeCertificate(
    std::string_view name, std::string_view keyAuthorization);

}  // namespace acme
