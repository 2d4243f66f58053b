/*
 * Turns PEM text or OpenSSL objects into certifiedKey values, and turns those back into PEM.
 * parseCertifiedKey reads the key, the leaf and the intermediates and checks the host name, then
 * hands all three to newCertifiedKey, which matches key and leaf and reads the validity times.
 * What chainPEM and keyPEM write, parseCertifiedKey can read back. The time printers stand apart
 * and share no state with the rest.
 */
#include "lib/acme/certified_key.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <ctime>

namespace acme {

// The value owns all three objects. OpenSSL's free functions accept null, so a half-filled value
// dropped by a failing newCertifiedKey can be destroyed too.
certifiedKey::~certifiedKey() {
  X509_free(leaf);
  sk_X509_pop_free(intermediates, X509_free);
  EVP_PKEY_free(key);
}

bool asn1ToTime(const ASN1_TIME* t, std::chrono::system_clock::time_point& out) {
  struct tm tm = {};
  // ASN1_TIME_to_tm takes null to mean the current time, so null is refused first. timegm reads
  // the fields as UTC, whatever the local zone is.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return false;
  out = std::chrono::system_clock::from_time_t(timegm(&tm));
  return true;
}

std::string printDuration(std::chrono::milliseconds d) {
  using namespace std::chrono;
  // Zero gives "0ms", and from 1s up at least one part is nonzero, so the result is never empty.
  // 3605500ms splits into 1h, 0m and 5s and prints "1h5s"; the 500ms are dropped.
  if (d < seconds(1)) return fmt::format("{}ms", d.count());
  auto h = duration_cast<hours>(d);
  auto m = duration_cast<minutes>(d - h);
  auto s = duration_cast<seconds>(d - h - m);
  std::string out;
  if (h.count() != 0) out += fmt::format("{}h", h.count());
  if (m.count() != 0) out += fmt::format("{}m", m.count());
  if (s.count() != 0) out += fmt::format("{}s", s.count());
  return out;
}

std::string formatTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm tm = {};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

lib::Result<std::shared_ptr<const certifiedKey>> newCertifiedKey(x509Ptr leaf,
                                                                 STACK_OF(X509) * intermediates,
                                                                 pkeyPtr key) {
  // Null becomes an empty stack, for which sk_X509_num gives 0 and not -1.
  if (intermediates == nullptr) intermediates = sk_X509_new_null();
  auto ck = std::make_shared<certifiedKey>();
  // ck owns the stack from here, so each failing return below frees it. The leaf and the key stay
  // with their own pointers until the last check has passed.
  ck->intermediates = intermediates;
  if (ck->intermediates == nullptr) return osslError("certificate chain");
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return lib::Error::New("the certificate does not match its private key");
  }
  if (!asn1ToTime(X509_get0_notBefore(leaf.get()), ck->notBefore) ||
      !asn1ToTime(X509_get0_notAfter(leaf.get()), ck->notAfter)) {
    return lib::Error::New("the certificate's validity cannot be read");
  }
  ck->leaf = leaf.release();
  ck->key = key.release();
  return std::shared_ptr<const certifiedKey>(std::move(ck));
}

lib::Result<std::shared_ptr<const certifiedKey>> parseCertifiedKey(std::string_view chain,
                                                                   std::string_view keyText,
                                                                   std::string_view host) {
  // The chain check below looks at the last queued error, where an entry left by an earlier call
  // would pass for a broken block.
  ERR_clear_error();
  bioPtr kb = memBIO(keyText);
  pkeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!key) return osslError("reading the certificate key");

  bioPtr cb = memBIO(chain);
  x509Ptr leaf(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!leaf) return osslError("reading the certificate");
  // A bare pointer: until newCertifiedKey takes it, each failing return has to free the stack and
  // the certificates in it.
  STACK_OF(X509)* rest = sk_X509_new_null();
  if (rest == nullptr) return osslError("certificate chain");
  for (;;) {
    X509* c = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr);
    if (c == nullptr) break;
    if (sk_X509_push(rest, c) == 0) {
      X509_free(c);
      sk_X509_pop_free(rest, X509_free);
      return osslError("certificate chain");
    }
  }
  // The loop ends at the end of the text (no start line), or at a broken block.
  unsigned long e = ERR_peek_last_error();
  if (e != 0 && !(ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE)) {
    sk_X509_pop_free(rest, X509_free);
    return osslError("reading the certificate chain");
  }
  ERR_clear_error();
  // Only 1 means a match; 0 and the negative error results are refused alike.
  if (!host.empty() && X509_check_host(leaf.get(), host.data(), host.size(),
                                       X509_CHECK_FLAG_NO_WILDCARDS, nullptr) != 1) {
    sk_X509_pop_free(rest, X509_free);
    ERR_clear_error();
    return lib::Errorf("the certificate is not valid for {}", host);
  }
  return newCertifiedKey(std::move(leaf), rest, std::move(key));
}

std::string keyPEM(EVP_PKEY* key) {
  bioPtr b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return {};
  }
  return bioString(b.get());
}

std::string chainPEM(const certifiedKey& ck) {
  bioPtr b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_X509(b.get(), ck.leaf) != 1) {
    ERR_clear_error();
    return {};
  }
  // Leaf first, then the intermediates, is the order parseCertifiedKey expects. A failure midway
  // gives an empty string, not a shortened chain.
  for (int i = 0; i < sk_X509_num(ck.intermediates); ++i) {
    if (PEM_write_bio_X509(b.get(), sk_X509_value(ck.intermediates, i)) != 1) {
      ERR_clear_error();
      return {};
    }
  }
  return bioString(b.get());
}

}  // namespace acme
