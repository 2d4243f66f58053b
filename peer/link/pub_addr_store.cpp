#include "peer/link/pub_addr_store.hpp"

#include <algorithm>

namespace peer {

pubAddrStore::pubAddrStore(lib::AddrPort local, const lib::Clock& c)
    : clock(c), localPub(local.IsValid()), localAddr(local) {
  lastSeen.reserve(32);
  addrList.reserve(32);
}

void pubAddrStore::Store(lib::AddrPort addr) {
  // No peer outside the LAN can reach this node at a private address, so none is offered.
  if (localPub || !addr.IsValid() || addr.addr.IsPrivate()) return;
  std::lock_guard l(lock);
  const lib::Clock::time_point now = clock.Now();
  auto [it, added] = lastSeen.insert_or_assign(addr, now);
  // The report just made is the newest, also against entries stamped with the same time.
  if (added) {
    addrList.insert(addrList.begin(), addr);
  } else {
    auto pos = std::find(addrList.begin(), addrList.end(), addr);
    std::rotate(addrList.begin(), pos, pos + 1);
  }
  sort();
}

possibleAddrs pubAddrStore::Get() {
  possibleAddrs out{};
  std::lock_guard l(lock);
  clean();
  if (localPub) {
    out[0] = localAddr;
    return out;
  }
  const std::size_t n = std::min(addrList.size(), out.size());
  std::copy_n(addrList.begin(), n, out.begin());
  return out;
}

void pubAddrStore::clean() {
  if (localPub) return;
  const lib::Clock::time_point now = clock.Now();
  std::erase_if(lastSeen, [&](const auto& e) { return now - e.second > pubAddrStoreTimeout; });
  std::erase_if(addrList, [&](const lib::AddrPort& a) { return !lastSeen.contains(a); });
  sort();
}

void pubAddrStore::sort() {
  // Newest first; stable, so equal times keep the order of their reports.
  std::stable_sort(addrList.begin(), addrList.end(),
                   [&](const lib::AddrPort& a, const lib::AddrPort& b) {
                     return lastSeen.at(a) > lastSeen.at(b);
                   });
}

}  // namespace peer
