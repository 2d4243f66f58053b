// state_writer drives the node's state-file writer for the kill -9 tests, and checks what such
// a kill left on disk.
//
//   state_writer write PATH FIRST   stores NetworkState documents numbered FIRST, FIRST+1, ...
//                                   at PATH with storeJson for ever; after each store returns it
//                                   prints "stored N" (so the last line printed before a kill is
//                                   the newest document that must be on disk)
//   state_writer check PATH         loads PATH as a NetworkState and prints its number; fails
//                                   with a message when it does not load or is not one of ours
//   state_writer check-dir DIR      loads config.json, state.json and startup_count.json of a
//                                   node's state directory, where present; prints
//                                   "count N config yes|no state yes|no", fails on any file
//                                   that exists but does not load
//
// Every document has all 256 peers with long names, about 40 kB, so that a store that wrote in
// place or in pieces would leave a visibly torn file behind.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "m/peer.hpp"
#include "peer/link/local_config.hpp"
#include "peer/state_files.hpp"

namespace {

m::NetworkState document(std::uint64_t n) {
  m::NetworkState s;
  for (std::size_t i = 1; i < m::networkSize; ++i) {
    auto p = std::make_shared<m::Peer>();
    p->PeerIP = static_cast<std::uint8_t>(i);
    p->Version = static_cast<std::int64_t>(n);
    p->Name = "peer-" + std::to_string(i) + "-of-document-" + std::to_string(n);
    p->Port = static_cast<std::uint16_t>(4000 + i);
    p->PublicIP = m::Bytes({198, 51, 100, static_cast<std::uint8_t>(i)});
    p->PubKey = m::Bytes(std::vector<std::uint8_t>(32, static_cast<std::uint8_t>(n & 0xff)));
    p->PubSignKey = m::Bytes(std::vector<std::uint8_t>(32, static_cast<std::uint8_t>(i)));
    s.Peers[i] = std::move(p);
  }
  return s;
}

int write(const std::string& path, std::uint64_t first) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  for (std::uint64_t n = first;; ++n) {
    if (lib::Error err = peer::storeJson(document(n), path)) {
      std::fprintf(stderr, "store %llu: %s\n", static_cast<unsigned long long>(n),
                   err.Text().c_str());
      return 1;
    }
    std::printf("stored %llu\n", static_cast<unsigned long long>(n));
  }
}

int check(const std::string& path) {
  m::NetworkState s;
  if (lib::Error err = peer::loadJson(path, &s)) {
    std::fprintf(stderr, "%s does not load: %s\n", path.c_str(), err.Text().c_str());
    return 1;
  }
  if (!s.Peers[1]) {
    std::fprintf(stderr, "%s: no peer 1\n", path.c_str());
    return 1;
  }
  const std::uint64_t n = static_cast<std::uint64_t>(s.Peers[1]->Version);
  if (!(s == document(n))) {
    std::fprintf(stderr, "%s: not document %llu as written\n", path.c_str(),
                 static_cast<unsigned long long>(n));
    return 1;
  }
  std::printf("%llu\n", static_cast<unsigned long long>(n));
  return 0;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

int checkDir(const std::string& dir) {
  bool ok = true;
  peer::startupCount count;
  const std::string countPath = dir + "/startup_count.json";
  if (exists(countPath)) {
    if (lib::Error err = peer::loadJson(countPath, &count)) {
      std::fprintf(stderr, "%s does not load: %s\n", countPath.c_str(), err.Text().c_str());
      ok = false;
    }
  }
  peer::LocalConfig config;
  const std::string configPath = dir + "/config.json";
  const bool hasConfig = exists(configPath);
  if (hasConfig) {
    if (lib::Error err = peer::loadJson(configPath, &config)) {
      std::fprintf(stderr, "%s does not load: %s\n", configPath.c_str(), err.Text().c_str());
      ok = false;
    }
  }
  m::NetworkState state;
  const std::string statePath = dir + "/state.json";
  const bool hasState = exists(statePath);
  if (hasState) {
    if (lib::Error err = peer::loadJson(statePath, &state)) {
      std::fprintf(stderr, "%s does not load: %s\n", statePath.c_str(), err.Text().c_str());
      ok = false;
    }
  }
  std::printf("count %u config %s state %s\n", count.Count, hasConfig ? "yes" : "no",
              hasState ? "yes" : "no");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "write" && argc == 4) return write(argv[2], std::strtoull(argv[3], nullptr, 10));
  if (mode == "check" && argc == 3) return check(argv[2]);
  if (mode == "check-dir" && argc == 3) return checkDir(argv[2]);
  std::fprintf(stderr, "usage: state_writer write PATH FIRST | check PATH | check-dir DIR\n");
  return 2;
}
