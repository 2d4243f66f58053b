// The node's state files in ~/.zarn/<network name>/: config.json (LocalConfig), state.json
// (the last NetworkState from the hub) and startup_count.json. Start-up reads and writes them
// before any task exists; afterwards only the hub poller writes state.json.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.hpp"
#include "lib/base/os.hpp"
#include "m/peer.hpp"
#include "peer/link/local_config.hpp"

namespace peer {

// userHomeDir returns HOME from the environment; unset or empty is an error.
lib::Result<std::string> userHomeDir();

// configDir returns the network's state directory, $HOME/.zarn/<netName>; the network name is
// one path component, used unchanged. Without a home directory the process stops with "Failed
// to get user home directory: ...".
std::string configDir(std::string_view netName);
// maxStateFileBytes is the largest state file the node reads; a larger one is refused unread.
inline constexpr std::size_t maxStateFileBytes = 16 << 20;

// checkStateDirs refuses a state directory others could plant files in, as ssh does: the
// network's directory and its parent (~/.zarn) must, where they exist, be directories owned by
// this user (or root) and writable by no group or other user. The error is the line to stop
// with.
lib::Error checkStateDirs(std::string_view netName);

std::string peerConfigPath(std::string_view netName);    // .../config.json
std::string peerStatePath(std::string_view netName);     // .../state.json
std::string startupCountPath(std::string_view netName);  // .../startup_count.json
std::string nodeStatusPath(std::string_view netName);    // .../status.json

// storeJson writes one record to outPath so that a crash never leaves a half-written file in
// its place: missing directories are created owner-only (0700, existing ones keep their mode),
// the document goes to outPath + ".tmp", is flushed to disk, and is renamed over outPath. Until
// the rename the previous file stays intact; a failed store leaves the .tmp behind, and the next
// store truncates and reuses it. Returns the first failure as "<op> <path>: <reason>".
//
// config.json holds private keys, so a LocalConfig is written owner-only (0600), even over an
// older .tmp of another mode; the other records are written 0644. Both modes are set
// explicitly, whatever the file-creation mask. The .tmp is opened without following a symbolic
// link, and the rename replaces a link at outPath rather than writing through it.
lib::Error storeJson(const LocalConfig& x, const std::string& outPath);
lib::Error storeJson(const m::NetworkState& x, const std::string& outPath);
lib::Error storeJson(const startupCount& x, const std::string& outPath);
// storePublicDocument stores an already encoded document the same way, with mode 0644: for
// documents that hold no secret, such as status.json.
lib::Error storePublicDocument(const std::string& doc, const std::string& outPath);

// loadJson reads the whole file at dataPath and decodes it into *ptr. On failure *ptr is left
// as it was and the error is returned; a missing file gives an error that Is lib::ErrNotExist.
// A symbolic link at dataPath is not followed (an error), and a file above maxStateFileBytes is
// refused before it is read.
lib::Error loadJson(const std::string& dataPath, LocalConfig* ptr);
lib::Error loadJson(const std::string& dataPath, m::NetworkState* ptr);
lib::Error loadJson(const std::string& dataPath, startupCount* ptr);

lib::Error storePeerConfig(std::string_view netName, const LocalConfig& pc);
lib::Error storeNetworkState(std::string_view netName, const m::NetworkState& ps);
lib::Error storeStartupCount(std::string_view netName, std::uint16_t c);

// The loads decode into a fresh zero record and return it with the error: on any error the
// record is the zero record. A missing file's error Is lib::ErrNotExist (a missing
// startup_count.json thus loads as 0 with that error).
std::pair<LocalConfig, lib::Error> loadPeerConfig(std::string_view netName);
std::pair<m::NetworkState, lib::Error> loadNetworkState(std::string_view netName);
std::pair<std::uint16_t, lib::Error> loadStartupCount(std::string_view netName);

// storeFileOps are the calls storeJson makes to write and flush the temporary file. Only tests
// replace them, to make a store fail at either step; they restore the defaults afterwards.
struct storeFileOps {
  lib::writeFunc write = ::write;
  int (*fsync)(int fd) = ::fsync;
};
inline storeFileOps storeOps;

}  // namespace peer
