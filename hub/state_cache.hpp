// stateCache keeps the last encoded network state of each network that nodes poll, so that a
// poll of an unchanged network costs a lookup instead of reading and encoding every peer row.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace hub {

class stateCache {
 public:
  // Get returns the document stored for the network at this count of peer writes
  // (api::API::PeerWrites), or nothing when there is none or it was read at another count.
  std::shared_ptr<const std::string> Get(std::int64_t networkID, std::uint64_t writes) const;
  // Put stores the document read at this count of peer writes.
  void Put(std::int64_t networkID, std::uint64_t writes, std::shared_ptr<const std::string> doc);

 private:
  // maxEntries bounds the cache; when it is full it starts again empty.
  static constexpr std::size_t maxEntries = 1024;

  struct entry {
    std::uint64_t writes = 0;
    std::shared_ptr<const std::string> doc;
  };

  mutable std::mutex mu;
  std::unordered_map<std::int64_t, entry> entries;  // guarded by mu
};

}  // namespace hub
