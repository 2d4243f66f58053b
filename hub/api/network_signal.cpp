/*
 * Keeps a table of callbacks per network and runs them on Notify. Each entry is shared by the
 * table and its NetworkWatch. No code here takes an entry's lock while holding the table's, so a
 * callback, which runs under its entry's lock, can still call Watch.
 */
#include "hub/api/network_signal.hpp"

#include <algorithm>
#include <utility>

namespace api {

NetworkWatch::NetworkWatch(NetworkWatch&& o) noexcept
    : sig(std::exchange(o.sig, nullptr)), e(std::move(o.e)) {}

NetworkWatch& NetworkWatch::operator=(NetworkWatch&& o) noexcept {
  if (this != &o) {
    // Dropping the old entry without this would leave it in the table, still being called.
    Cancel();
    sig = std::exchange(o.sig, nullptr);
    e = std::move(o.e);
  }
  return *this;
}

void NetworkWatch::Cancel() {
  if (!e) return;
  {
    // Waits for a call under way: afterwards fn is never entered again.
    std::lock_guard lock(e->mu);
    e->fn = nullptr;
  }
  // Our own reference must last through this call, which reads the entry after the table may have
  // let go of it.
  sig->remove(e.get());
  e.reset();
  sig = nullptr;
}

NetworkWatch networkSignal::Watch(std::int64_t networkID, std::function<void()> fn) {
  auto e = std::make_shared<NetworkWatch::entry>();
  e->networkID = networkID;
  e->fn = std::move(fn);
  std::lock_guard lock(mu);
  watchers[networkID].push_back(e);
  return NetworkWatch(this, std::move(e));
}

void networkSignal::Notify(std::int64_t networkID) {
  std::vector<std::shared_ptr<NetworkWatch::entry>> now;
  {
    std::lock_guard lock(mu);
    auto it = watchers.find(networkID);
    if (it == watchers.end()) return;
    // The copied pointers keep the entries alive if watches are cancelled during the loop; those
    // have an empty fn and are skipped.
    now = it->second;
  }
  for (const auto& e : now) {
    std::lock_guard lock(e->mu);
    if (e->fn) e->fn();
  }
}

std::size_t networkSignal::Watching(std::int64_t networkID) const {
  std::lock_guard lock(mu);
  auto it = watchers.find(networkID);
  return it == watchers.end() ? 0 : it->second.size();
}

void networkSignal::remove(const NetworkWatch::entry* e) {
  std::lock_guard lock(mu);
  auto it = watchers.find(e->networkID);
  if (it == watchers.end()) return;
  auto& v = it->second;
  auto pos = std::find_if(v.begin(), v.end(), [&](const auto& p) { return p.get() == e; });
  // The last entry fills the gap, so order is not kept: removing a from a, b, c leaves c, b.
  if (pos != v.end()) {
    *pos = std::move(v.back());
    v.pop_back();
  }
  if (v.empty()) watchers.erase(it);
}

}  // namespace api
