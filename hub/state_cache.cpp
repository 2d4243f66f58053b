/*
 * Encodes a network's state once, with an entity tag derived from its content, and hands the same
 * shared document to later readers until the count of peer writes changes.
 */
#include "hub/state_cache.hpp"

#include <sodium.h>

#include <array>

namespace hub {

std::string StateTag(std::int64_t networkID, std::string_view body) {
  std::array<unsigned char, 8> id{};
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Shifting an unsigned value gives the same bytes on any host: identifier 258 becomes 02 01
    // and six zeros.
    id[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(networkID) >> (8 * i));
  }
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES_MIN);
  crypto_generichash_update(&st, id.data(), id.size());
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(body.data()), body.size());
  std::array<unsigned char, crypto_generichash_BYTES_MIN> h{};
  crypto_generichash_final(&st, h.data(), h.size());
  std::array<char, 2 * crypto_generichash_BYTES_MIN + 1> hex{};
  // Eight bytes of the digest are printed: 16 digits and the terminator, which ends the string
  // taken from hex.
  sodium_bin2hex(hex.data(), hex.size(), h.data(), 8);
  return "\"" + std::string(hex.data()) + "\"";
}

std::shared_ptr<const stateDoc> makeStateDoc(std::int64_t networkID, std::string_view json) {
  std::string body;
  body.reserve(json.size() + 1);
  body.append(json);
  body.push_back('\n');
  // The tag covers the newline too and must be computed before body is moved from.
  std::string tag = StateTag(networkID, body);
  return std::make_shared<const stateDoc>(
      stateDoc{.body = std::move(body), .etag = std::move(tag)});
}

std::shared_ptr<const stateDoc> stateCache::Get(std::int64_t networkID,
                                                std::uint64_t writes) const {
  std::lock_guard guard(mu);
  auto it = entries.find(networkID);
  if (it == entries.end() || it->second.writes != writes) return nullptr;
  return it->second.doc;
}

void stateCache::Put(std::int64_t networkID, std::uint64_t writes,
                     std::shared_ptr<const stateDoc> doc) {
  std::lock_guard guard(mu);
  // Replacing a held network's entry adds none, so only a new network empties a full cache;
  // readers keep the documents they hold.
  if (entries.size() >= maxEntries && !entries.contains(networkID)) entries.clear();
  entries[networkID] = entry{.writes = writes, .doc = std::move(doc)};
}

}  // namespace hub
