/*
 * Turns OpenSSL's error queue into one lib::Error and moves bytes into and out of memory BIOs.
 */
#include "lib/acme/ossl.hpp"

#include <openssl/err.h>

#include <climits>

namespace acme {

lib::Error osslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  std::string reason = "unknown error";
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    reason = buf;
  }
  ERR_clear_error();
  return lib::Errorf("{}: {}", what, reason);
}

bioPtr memBIO(std::string_view data) {
  // BIO_new_mem_buf takes an int length and reads a negative one as a NUL-terminated string, so
  // the size is capped at INT_MAX.
  int n = data.size() > INT_MAX ? INT_MAX : static_cast<int>(data.size());
  return bioPtr(BIO_new_mem_buf(data.data(), n));
}

std::string bioString(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  if (n <= 0 || p == nullptr) return {};
  return std::string(p, static_cast<std::size_t>(n));
}

}  // namespace acme
