// received_counters.json beside state.json: per peer, the highest header counter this node
// accepted from it and the peer's public key at the time. A worker of the running node rewrites
// it at most once a second when it changed, and once more at a clean stop; the next start hands
// it to the replay windows, which then take from each peer only counters above it, so that
// datagrams recorded during an earlier run cannot be replayed into this one. After a crash the
// file may lag the windows by the last second of traffic.
//
//   {"Peers":[{"PeerIP":2,"PubKey":"<base64>","Counter":844424930131970}]}
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/clock.hpp"
#include "lib/base/error.hpp"
#include "m/bytes.hpp"
#include "peer/link/globals.hpp"

namespace peer {

// storedFloor is one entry of the file.
struct storedFloor {
  std::uint8_t PeerIP = 0;
  m::Bytes PubKey{};  // the peer's Curve25519 public key, 32 bytes
  std::uint64_t Counter = 0;

  friend bool operator==(const storedFloor&, const storedFloor&) = default;
};

std::string replayFloorsPath(std::string_view netName);  // .../received_counters.json

// EncodeReplayFloors writes the compact document, entries in the given order.
std::string EncodeReplayFloors(const std::vector<storedFloor>& floors);
// DecodeReplayFloors reads it back under the rules of the other state files (unknown keys
// ignored, keys matched ignoring ASCII case, values of the wrong type refused).
lib::Result<std::vector<storedFloor>> DecodeReplayFloors(std::string_view doc);

// loadReplayFloors reads the file; a missing file gives no entries and an error that Is
// lib::ErrNotExist.
std::pair<std::vector<storedFloor>, lib::Error> loadReplayFloors(const std::string& path);

// RestoreReplayFloors hands each entry to its slot (RestoreFloor); entries for the local byte,
// or whose key is not 32 bytes long, are skipped. Call it before any task runs.
void RestoreReplayFloors(const Globals& g, const std::vector<storedFloor>& floors);

// replayFloorWriter samples every slot's accepted floor and stores the file when it changed.
class replayFloorWriter {
 public:
  // initial is what the start restored (the file's content): kept for slots that accept
  // nothing in this run, and not stored again until something moves.
  replayFloorWriter(Globals g, std::string path, const std::vector<storedFloor>& initial = {});

  // Sample returns the entries as they stand, in byte order. A slot whose floor cannot be read
  // at the moment keeps its last entry.
  std::vector<storedFloor> Sample();
  // Step stores the sample when it differs from what was stored last and at least a second has
  // passed since that store (by the clock's monotonic reading). A failed store is logged once
  // until a store succeeds, and retried on the next step. It reports whether it stored.
  bool Step();
  // Flush stores the sample now when it differs from the last store: at a clean stop.
  lib::Error Flush();
  // Run steps once a second, forever.
  [[noreturn]] void Run();

 private:
  lib::Error store(const std::vector<storedFloor>& floors);

  Globals globals;
  std::string path;
  std::mutex lock;  // Step and Flush run on different tasks
  std::array<std::optional<storedFloor>, remotePeerCount> entries;
  std::optional<std::vector<storedFloor>> lastStored;
  std::optional<lib::Clock::time_point> lastStoreAt;
  bool failing = false;
};

}  // namespace peer
