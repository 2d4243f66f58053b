/*
 * Finds the cache directory from the environment, creates it, and reads and writes PEM files in
 * it. The load methods turn a path into text and then into a parsed key or certificate, while the
 * store methods hand their text to writeFileAtomic. CertificatePath sits between host names and
 * the file system, so loading and storing a certificate agree on the file and refuse the same
 * names. Failures come back as errors that carry the operation or the path.
 */
#include "lib/acme/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "lib/acme/certified_key.hpp"
#include "lib/base/os.hpp"

namespace acme {

namespace {

constexpr std::string_view cacheSubdir = "zarn-hub-acme";

// mkdirAll makes dir and every missing parent with mode 0700.
lib::Error mkdirAll(const std::string& dir) {
  // Each pass makes one prefix that ends before a slash or at the end: "/a/b" gives "/a", then
  // "/a/b". Starting at 1 skips the leading slash, which would give an empty prefix.
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return lib::PathError("mkdir", part, errno);
  }
  // EEXIST above is also what mkdir reports for a plain file, so the final path still has to prove
  // that it is a directory.
  struct stat st = {};
  if (::stat(dir.c_str(), &st) != 0) return lib::PathError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return lib::PathError("mkdir", dir, ENOTDIR);
  return {};
}

// Each byte gives two lowercase digits, high half first: 0xaf becomes "af".
std::string hex(std::span<const std::uint8_t> b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace

// An empty variable counts as unset. Trailing slashes are cut before joining, so HOME "/home/u/"
// gives "/home/u/.cache/zarn-hub-acme", and a base of "/" does not lead to a double slash.
std::string cacheDirPath() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  std::string base;
  if (xdg != nullptr && *xdg != '\0') {
    base = xdg;
  } else if (home != nullptr && *home != '\0') {
    base = home;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    base += base == "/" ? ".cache" : "/.cache";
  } else {
    base = "/.cache";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return (base == "/" ? "" : base) + "/" + std::string(cacheSubdir);
}

lib::Result<std::string> CacheDir() {
  std::string dir = cacheDirPath();
  if (auto err = mkdirAll(dir)) return lib::Error::Wrap("certificate cache", err);
  return dir;
}

// The temporary file is a sibling of path, which keeps the rename within one directory. Data is
// synced before the rename, so the new name cannot reach the disk ahead of its contents.
lib::Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600 from the start
  if (fd < 0) return lib::PathError("create", tmp, errno);
  // The error number arrives as an argument, read before close and unlink can overwrite errno.
  auto fail = [&](std::string_view op, int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return lib::PathError(op, tmp, e);
  };
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  if (int e = lib::WriteAll(fd, data)) return fail("write", e);
  if (::fsync(fd) != 0) return fail("fsync", errno);
  // This path does not use fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return lib::PathError("close", tmp, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return lib::PathError("rename", path, e);
  }
  // The rename is durable once the directory is on disk too.
  std::string dir = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
  // An empty parent means either a file in the root ("/f" gives "/") or a bare name ("f" gives
  // ".").
  if (dir.empty()) dir = path.starts_with('/') ? "/" : ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// A read error is returned unwrapped, while a parse error gains the path, so the message tells
// which file is damaged.
lib::Result<accountKey> cache::LoadAccountKey() const {
  if (dir.empty()) return lib::ErrNotExist;
  auto text = lib::ReadFile(AccountKeyPath());
  if (!text.ok()) return text.error();
  auto key = accountKey::FromPEM(*text);
  if (!key.ok()) return lib::Error::Wrap(AccountKeyPath(), key.error());
  return key;
}

lib::Error cache::StoreAccountKey(const accountKey& key) const {
  if (dir.empty()) return {};
  return writeFileAtomic(AccountKeyPath(), key.PEM(), 0600);
}

lib::Result<std::string> cache::CertificatePath(std::string_view host,
                                                std::string_view directoryURL) const {
  // The host becomes part of a file name: letters, digits, '-' and inner dots only.
  bool ok = !host.empty() && host.size() <= 253 && host.front() != '.' && host.back() != '.' &&
            host.find("..") == std::string_view::npos;
  for (char c : host) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.');
  }
  if (!ok) return lib::Errorf("host name \"{}\" cannot name a cache file", host);
  // Six bytes of the hash become 12 hex digits that tell authorities apart. The '+' cannot occur
  // in an accepted host, so it marks where the host ends.
  std::vector<std::uint8_t> h = sha256(directoryURL);
  return fmt::format("{}/{}+{}.pem", dir, host, hex(std::span(h).first(6)));
}

lib::Result<std::shared_ptr<const certifiedKey>> cache::LoadCertificate(
    std::string_view host, std::string_view directoryURL) const {
  if (dir.empty()) return lib::ErrNotExist;
  auto path = CertificatePath(host, directoryURL);
  if (!path.ok()) return path.error();
  auto text = lib::ReadFile(*path);
  if (!text.ok()) return text.error();
  // One file holds both parts, so the same text serves as chain and as key.
  auto ck = parseCertifiedKey(*text, *text, host);
  if (!ck.ok()) return lib::Error::Wrap(*path, ck.error());
  return ck;
}

lib::Error cache::StoreCertificate(std::string_view host, std::string_view directoryURL,
                                   std::string_view chainPEM, std::string_view keyPEM) const {
  if (dir.empty()) return {};
  auto path = CertificatePath(host, directoryURL);
  if (!path.ok()) return path.error();
  // The private key goes first and the chain follows, in one file, so a single rename replaces
  // both and they cannot get out of step.
  std::string text(keyPEM);
  text += chainPEM;
  return writeFileAtomic(*path, text, 0600);
}

}  // namespace acme
