#include "peer/state_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "lib/base/log.hpp"
#include "lib/base/os.hpp"

namespace peer {

lib::Result<std::string> userHomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return lib::Error::New("$HOME is not defined");
  return std::string(home);
}

std::string configDir(std::string_view netName) {
  lib::Result<std::string> home = userHomeDir();
  if (!home.ok()) lib::Fatalf("Failed to get user home directory: {}", home.error());
  std::string dir = std::move(*home);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir == "/") dir.clear();
  dir += "/.zarn/";
  dir += netName;
  return dir;
}

lib::Error checkStateDirs(std::string_view netName) {
  const std::string dir = configDir(netName);
  const std::string parent = dir.substr(0, dir.rfind('/'));
  for (const std::string& d : {parent, dir}) {
    struct stat st {};
    if (::stat(d.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // made owner-only when the first file is stored
      return lib::Errorf("Refusing to start: {}", lib::PathError("stat", d, errno));
    }
    if (!S_ISDIR(st.st_mode)) {
      return lib::Errorf("Refusing to start: {} is not a directory", d);
    }
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
      return lib::Errorf("Refusing to start: {} is owned by uid {}, not by this user (uid {})", d,
                         st.st_uid, ::geteuid());
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return lib::Errorf(
          "Refusing to start: {} is writable by group or others (mode {:04o}); make it "
          "owner-only (chmod 700)",
          d, st.st_mode & 07777);
    }
  }
  return {};
}

std::string peerConfigPath(std::string_view netName) { return configDir(netName) + "/config.json"; }

std::string peerStatePath(std::string_view netName) { return configDir(netName) + "/state.json"; }

std::string startupCountPath(std::string_view netName) {
  return configDir(netName) + "/startup_count.json";
}

std::string nodeStatusPath(std::string_view netName) { return configDir(netName) + "/status.json"; }

namespace {

constexpr mode_t dirMode = 0700;
constexpr mode_t privateFileMode = 0600;  // files that hold private keys
constexpr mode_t publicFileMode = 0644;   // whatever the file-creation mask

// mkdirAll creates dir and its missing parents with the given mode. Errors are not reported:
// the caller's open reports what went wrong, and directories that exist keep their mode.
void mkdirAll(const std::string& dir, mode_t mode) {
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    if (dir[i - 1] == '/') continue;  // "//" or a trailing slash
    ::mkdir(dir.substr(0, i).c_str(), mode);
  }
}

lib::Error storeDocument(const std::string& outPath, const std::string& doc, mode_t mode) {
  if (std::size_t slash = outPath.rfind('/'); slash != std::string::npos && slash > 0) {
    mkdirAll(outPath.substr(0, slash), dirMode);
  }
  const std::string tmpPath = outPath + ".tmp";

  int fd;
  do {
    // O_NOFOLLOW: a link planted in the directory must not send the document elsewhere.
    fd = ::open(tmpPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return lib::PathError("open", tmpPath, errno);

  // O_CREAT keeps the mode of a file that already exists, such as a .tmp left by an earlier
  // store, and the file-creation mask may have widened nothing but narrowed it: the mode is set
  // explicitly, so that private keys never land in a file others can read and no document is
  // ever writable by others. The file is empty here.
  if (::fchmod(fd, mode) != 0) {
    int e = errno;
    ::close(fd);
    return lib::PathError("chmod", tmpPath, e);
  }

  if (int e = lib::WriteAll(fd, doc, storeOps.write); e != 0) {
    ::close(fd);
    return lib::PathError("write", tmpPath, e);
  }

  if (storeOps.fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return lib::PathError("fsync", tmpPath, e);
  }
  // After a successful fsync a close interrupted by a signal has still released the file and
  // lost nothing; Linux must not be asked to close it again.
  if (::close(fd) != 0 && errno != EINTR) return lib::PathError("close", tmpPath, errno);

  if (::rename(tmpPath.c_str(), outPath.c_str()) != 0) {
    return lib::PathError("rename", tmpPath + " " + outPath, errno);
  }
  return {};
}

template <class T, class Decode>
lib::Error loadDocument(const std::string& dataPath, T* ptr, Decode decode) {
  lib::Result<std::string> doc = lib::ReadFileAtMost(dataPath, maxStateFileBytes, true);
  if (!doc.ok()) return doc.error();
  lib::Result<T> v = decode(*doc);
  if (!v.ok()) return lib::Error::Wrap("decode " + dataPath, v.error());
  *ptr = std::move(*v);
  return {};
}

}  // namespace

lib::Error storeJson(const LocalConfig& x, const std::string& outPath) {
  return storeDocument(outPath, EncodeJSON(x), privateFileMode);
}

lib::Error storeJson(const m::NetworkState& x, const std::string& outPath) {
  return storeDocument(outPath, m::EncodeJSON(x), publicFileMode);
}

lib::Error storeJson(const startupCount& x, const std::string& outPath) {
  return storeDocument(outPath, EncodeJSON(x), publicFileMode);
}

lib::Error storePublicDocument(const std::string& doc, const std::string& outPath) {
  return storeDocument(outPath, doc, publicFileMode);
}

lib::Error loadJson(const std::string& dataPath, LocalConfig* ptr) {
  return loadDocument(dataPath, ptr, DecodeLocalConfig);
}

lib::Error loadJson(const std::string& dataPath, m::NetworkState* ptr) {
  return loadDocument(dataPath, ptr, m::DecodeNetworkState);
}

lib::Error loadJson(const std::string& dataPath, startupCount* ptr) {
  return loadDocument(dataPath, ptr, decodeStartupCount);
}

lib::Error storePeerConfig(std::string_view netName, const LocalConfig& pc) {
  return storeJson(pc, peerConfigPath(netName));
}

lib::Error storeNetworkState(std::string_view netName, const m::NetworkState& ps) {
  return storeJson(ps, peerStatePath(netName));
}

lib::Error storeStartupCount(std::string_view netName, std::uint16_t c) {
  return storeJson(startupCount{.Count = c}, startupCountPath(netName));
}

std::pair<LocalConfig, lib::Error> loadPeerConfig(std::string_view netName) {
  LocalConfig pc;
  lib::Error err = loadJson(peerConfigPath(netName), &pc);
  return {std::move(pc), std::move(err)};
}

std::pair<m::NetworkState, lib::Error> loadNetworkState(std::string_view netName) {
  m::NetworkState ps;
  lib::Error err = loadJson(peerStatePath(netName), &ps);
  return {std::move(ps), std::move(err)};
}

std::pair<std::uint16_t, lib::Error> loadStartupCount(std::string_view netName) {
  startupCount c;
  lib::Error err = loadJson(startupCountPath(netName), &c);
  return {c.Count, std::move(err)};
}

}  // namespace peer
