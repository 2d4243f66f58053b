#include "peer/pub_addr_store.hpp"

#include <algorithm>

namespace peer {
namespace {

// isPrivate reports RFC 1918 IPv4 (also IPv4-mapped) and RFC 4193 IPv6 unique local addresses:
// no peer outside the LAN can reach this node there, so they are never offered.
bool isPrivate(const lib::Addr& a) {
  const lib::Addr u = a.Unmap();
  if (u.Is4()) {
    const std::array<std::uint8_t, 4> b = u.As4();
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  return u.Is6() && (u.As16()[0] & 0xFE) == 0xFC;
}

}  // namespace

pubAddrStore::pubAddrStore(lib::AddrPort local, const lib::Clock& c)
    : clock(c), localPub(local.IsValid()), localAddr(local) {
  lastSeen.reserve(32);
  addrList.reserve(32);
}

void pubAddrStore::Store(lib::AddrPort addr) {
  if (localPub || !addr.IsValid() || isPrivate(addr.addr)) return;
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
