// stateCache keeps the last encoded network state of each network that nodes poll, so that a
// poll of an unchanged network costs a lookup instead of reading and encoding every peer row.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace hub {

// stateDoc is one encoded network state: the answer's body (the JSON document and its newline)
// and its entity tag.
struct stateDoc {
  std::string body;
  std::string etag;  // "\"<16 lowercase hex>\"", StateTag
};

// StateTag is the strong entity tag of a network's fetch-state body: the first 64 bits of the
// BLAKE2b hash of the network's identifier (8 bytes, little-endian) and the body, as 16
// lowercase hex digits in quotes. The same state gives the same tag on every hub, so that a
// node's tag survives a restart of the hub; the identifier keeps the tags of two networks with
// the same peers apart.
std::string StateTag(std::int64_t networkID, std::string_view body);

// makeStateDoc makes the document of a network's state from its JSON.
std::shared_ptr<const stateDoc> makeStateDoc(std::int64_t networkID, std::string_view json);

class stateCache {
 public:
  // Get returns the document stored for the network at this count of peer writes
  // (api::API::PeerWrites), or nothing when there is none or it was read at another count.
  std::shared_ptr<const stateDoc> Get(std::int64_t networkID, std::uint64_t writes) const;
  // Put stores the document read at this count of peer writes.
  void Put(std::int64_t networkID, std::uint64_t writes, std::shared_ptr<const stateDoc> doc);

 private:
  // maxEntries bounds the cache; when it is full it starts again empty.
  static constexpr std::size_t maxEntries = 1024;

  struct entry {
    std::uint64_t writes = 0;
    std::shared_ptr<const stateDoc> doc;
  };

  mutable std::mutex mu;
  std::unordered_map<std::int64_t, entry> entries;  // guarded by mu
};

}  // namespace hub
