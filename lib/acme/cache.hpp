// The certificate cache on disk: the account key, and per host and authority the certificate
// chain with its key. Key files are mode 0600 and are replaced atomically (temporary file,
// fsync, rename), so a crash leaves the old file or the new one, never half of one.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "lib/acme/jws.hpp"
#include "lib/acme/manager.hpp"
#include "lib/base/error.hpp"

namespace acme {

// cacheDirPath is the directory that CacheDir makes, from the environment as it is now.
std::string cacheDirPath();

// writeFileAtomic replaces the file at path with data, giving it mode.
lib::Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// cache reads and writes one cache directory. An empty directory is no cache: loads find
// nothing (lib::ErrNotExist) and stores do nothing.
class cache {
 public:
  explicit cache(std::string d) : dir(std::move(d)) {}

  bool Enabled() const { return !dir.empty(); }

  lib::Result<accountKey> LoadAccountKey() const;
  lib::Error StoreAccountKey(const accountKey& key) const;

  // The certificate of host from the authority at directoryURL: a certificate from another
  // authority (a test one, say) is never taken for it.
  lib::Result<std::shared_ptr<const certifiedKey>> LoadCertificate(
      std::string_view host, std::string_view directoryURL) const;
  lib::Error StoreCertificate(std::string_view host, std::string_view directoryURL,
                              std::string_view chainPEM, std::string_view keyPEM) const;

  // CertificatePath is the file that holds host's certificate from directoryURL.
  lib::Result<std::string> CertificatePath(std::string_view host,
                                           std::string_view directoryURL) const;
  std::string AccountKeyPath() const { return dir + "/account.key"; }

 private:
  std::string dir;
};

}  // namespace acme
