/*
 * Carries the highest accepted counters from one run of the node to the next. At start
 * loadReplayFloors reads the file, RestoreReplayFloors gives its entries to the slots, and the
 * same list seeds a replayFloorWriter. The writer then samples the slots into entries, compares
 * the sample with lastStored and rewrites the whole document when they differ, from Step at
 * intervals or from Flush at once. Both hold lock while sampling, comparing and writing, so a
 * later write cannot carry an older sample.
 */
#include "peer/replay_floors.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "lib/base/log.hpp"
#include "lib/base/os.hpp"
#include "m/json.hpp"
#include "peer/link/remote.hpp"
#include "peer/state_files.hpp"

namespace peer {

std::string replayFloorsPath(std::string_view netName) {
  return configDir(netName) + "/received_counters.json";
}

std::string EncodeReplayFloors(const std::vector<storedFloor>& floors) {
  m::jsonWriter w;
  w.BeginObject().Key("Peers").BeginArray();
  for (const storedFloor& f : floors) {
    w.BeginObject();
    w.Key("PeerIP").Uint(f.PeerIP);
    w.Key("PubKey").ByteString(f.PubKey);
    w.Key("Counter").Uint(f.Counter);
    w.EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

namespace {

// Takes unsigned integers only, so -1 and 1.5 are refused, and keeps all 64 bits:
// 18446744073709551614 survives a round trip.
lib::Error readCounter(const m::jsonValue& v, std::string_view path, std::uint64_t& out) {
  if (v.kind != m::jsonValue::Kind::unsignedInteger) {
    return m::jsonTypeError(path, "unsigned 64-bit integer", v);
  }
  out = v.uinteger;
  return {};
}

lib::Error readFloor(const m::jsonValue& v, std::string_view path, storedFloor& f) {
  return m::jsonFields(v, path)
      .Field("PeerIP", f.PeerIP)
      .Field("PubKey", f.PubKey)
      .Field("Counter", f.Counter, readCounter)
      .Err();
}

lib::Error readFloors(const m::jsonValue& v, std::string_view path, std::vector<storedFloor>& out) {
  if (v.kind != m::jsonValue::Kind::array) return m::jsonTypeError(path, "array", v);
  for (std::size_t i = 0; i < v.elements.size(); ++i) {
    storedFloor f;
    if (lib::Error err = readFloor(v.elements[i], m::jsonIndexPath(path, i), f)) return err;
    out.push_back(std::move(f));
  }
  return {};
}

lib::Error readDocument(const m::jsonValue& v, std::string_view path,
                        std::vector<storedFloor>& out) {
  return m::jsonFields(v, path).Field("Peers", out, readFloors).Err();
}

}  // namespace

lib::Result<std::vector<storedFloor>> DecodeReplayFloors(std::string_view doc) {
  return m::decodeJSON<std::vector<storedFloor>>(doc, readDocument);
}

std::pair<std::vector<storedFloor>, lib::Error> loadReplayFloors(const std::string& path) {
  // Read as the other state files are: no symbolic link followed, nothing above their bound.
  lib::Result<std::string> doc = lib::ReadFileAtMost(path, maxStateFileBytes, true);
  // Passed on unchanged, so a caller can still recognise lib::ErrNotExist; a decoding error gets
  // the path put in front instead.
  if (!doc.ok()) return {{}, doc.error()};
  lib::Result<std::vector<storedFloor>> floors = DecodeReplayFloors(*doc);
  if (!floors.ok()) return {{}, lib::Errorf("{}: {}", path, floors.error())};
  return {std::move(*floors), {}};
}

void RestoreReplayFloors(const Globals& g, const std::vector<storedFloor>& floors) {
  for (const storedFloor& f : floors) {
    // A counter of 0 is skipped too. The length test also guards the copy below, which reads
    // exactly peerKeySize bytes.
    if (f.PeerIP == g.LocalPeerIP || f.PubKey.size() != peerKeySize || f.Counter == 0) continue;
    Remote::replayFloor rf{.Counter = f.Counter};
    std::copy_n(f.PubKey.begin(), peerKeySize, rf.Key.begin());
    (*g.RemotePeers)[f.PeerIP].load(std::memory_order_acquire)->RestoreFloor(rf);
  }
}

replayFloorWriter::replayFloorWriter(Globals g, std::string file,
                                     const std::vector<storedFloor>& initial)
    : globals(std::move(g)), path(std::move(file)) {
  for (const storedFloor& f : initial) entries[f.PeerIP] = f;
  // What the file holds already needs no store.
  std::vector<storedFloor> held;
  // Walking entries gives one entry per byte in byte order, the form Sample returns, so the two
  // lists can be compared: initial entries for 9 and then 2 are held as 2, 9.
  for (const std::optional<storedFloor>& e : entries) {
    if (e) held.push_back(*e);
  }
  // Set even when empty, so a node that has accepted nothing writes no file. lastStoreAt stays
  // unset, so the first change is stored without waiting.
  lastStored = std::move(held);
}

// Takes no lock itself: Step and Flush call it with lock held, and std::mutex is not recursive.
// Any other call must not overlap with them.
std::vector<storedFloor> replayFloorWriter::Sample() {
  std::vector<storedFloor> out;
  for (std::size_t ip = 0; ip < remotePeerCount; ++ip) {
    const Remote* r = (*globals.RemotePeers)[ip].load(std::memory_order_acquire);
    if (r != nullptr) {
      if (std::optional<Remote::replayFloor> f = r->AcceptedFloor()) {
        // Replaces key and counter together, even when the new counter is lower, as it can be
        // after a peer came back with new keys.
        entries[ip] = storedFloor{.PeerIP = static_cast<std::uint8_t>(ip),
                                  .PubKey = m::Bytes(std::span<const std::uint8_t>(f->Key)),
                                  .Counter = f->Counter};
      }
    }
    if (entries[ip]) out.push_back(*entries[ip]);
  }
  return out;
}

lib::Error replayFloorWriter::store(const std::vector<storedFloor>& floors) {
  if (lib::Error err = storePublicDocument(EncodeReplayFloors(floors), path)) {
    if (!failing) lib::Logf("[Main] Failed to write received counters: {}", err);
    failing = true;
    return err;
  }
  failing = false;
  // Reached only after a successful write. After a failure the sample still differs from
  // lastStored, so the next Step tries again.
  lastStored = floors;
  lastStoreAt = globals.Clock->Now();
  return {};
}

bool replayFloorWriter::Step() {
  std::lock_guard<std::mutex> g(lock);
  std::vector<storedFloor> floors = Sample();
  if (lastStored && floors == *lastStored) return false;
  // After a store at 0 ms and a later change, a Step at 999 ms does nothing and one at 1000 ms
  // stores.
  if (lastStoreAt && globals.Clock->Now() - *lastStoreAt < std::chrono::seconds(1)) return false;
  return !store(floors);
}

lib::Error replayFloorWriter::Flush() {
  std::lock_guard<std::mutex> g(lock);
  std::vector<storedFloor> floors = Sample();
  if (lastStored && floors == *lastStored) return {};
  return store(floors);
}

void replayFloorWriter::Run() {
  for (;;) {
    Step();
    // Sleeps in real time, not by globals.Clock, so advancing a fake clock does not wake this
    // loop.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace peer
