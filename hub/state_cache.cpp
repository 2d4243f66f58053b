#include "hub/state_cache.hpp"

namespace hub {

std::shared_ptr<const std::string> stateCache::Get(std::int64_t networkID,
                                                   std::uint64_t writes) const {
  std::lock_guard guard(mu);
  auto it = entries.find(networkID);
  if (it == entries.end() || it->second.writes != writes) return nullptr;
  return it->second.doc;
}

void stateCache::Put(std::int64_t networkID, std::uint64_t writes,
                     std::shared_ptr<const std::string> doc) {
  std::lock_guard guard(mu);
  if (entries.size() >= maxEntries && !entries.contains(networkID)) entries.clear();
  entries[networkID] = entry{.writes = writes, .doc = std::move(doc)};
}

}  // namespace hub
