#include "hub/presence.hpp"

#include "lib/base/addr_port.hpp"

namespace hub {
namespace {

// nodeProduct is how a node's User-Agent begins.
constexpr std::string_view nodeProduct = "zarn/";

// hostOf returns the host of "host:port" or "[host]:port" (a port of 0 to 65535 in digits), or
// nothing for any other text.
std::optional<std::string_view> hostOf(std::string_view addr) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view port = addr.substr(colon + 1);
  if (port.empty() || port.size() > 5) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (n > 65535) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  if (host.starts_with('[')) {
    if (host.size() < 2 || !host.ends_with(']')) return std::nullopt;
    return host.substr(1, host.size() - 2);
  }
  if (host.find(':') != std::string_view::npos) return std::nullopt;
  return host;
}

// rawHost is the host text of a client address, or the whole text when it has no port: what
// Seen compares before it parses. Equal raw hosts give equal AddrHost results.
std::string_view rawHost(std::string_view remoteAddr) {
  return hostOf(remoteAddr).value_or(remoteAddr);
}

}  // namespace

std::string NodeVersion(std::string_view userAgent) {
  if (!userAgent.starts_with(nodeProduct)) return {};
  std::string_view v = userAgent.substr(nodeProduct.size());
  v = v.substr(0, v.find(' '));
  if (v.size() > maxNodeVersionSize) v = v.substr(0, maxNodeVersionSize);
  std::string out(v);
  for (char& c : out) {
    if (c < 0x21 || c > 0x7e) c = '?';
  }
  return out;
}

std::string AddrHost(std::string_view remoteAddr) {
  std::optional<lib::AddrPort> ap = lib::AddrPort::Parse(remoteAddr);
  if (!ap) return std::string(rawHost(remoteAddr));
  return ap->addr.Unmap().WithoutZone().String();
}

void presenceTable::Seen(peerKey k, std::string_view remoteAddr, std::string_view userAgent) {
  const std::string_view raw = rawHost(remoteAddr);
  const std::string version = NodeVersion(userAgent);  // a short text, kept in place
  const std::int64_t now = clock.UnixSeconds();
  std::lock_guard guard(mu);
  record& r = records[k];
  if (r.seenFromRaw != raw) {
    std::string host = AddrHost(remoteAddr);
    if (host != r.saved.SeenFrom) {
      r.otherSeenAt = r.saved.LastSeenAt;
      r.otherSeenFrom = std::move(r.saved.SeenFrom);
      r.saved.SeenFrom = std::move(host);
    }
    r.seenFromRaw = raw;
  }
  if (r.saved.NodeVersion != version) r.saved.NodeVersion = version;
  r.saved.LastSeenAt = now;
  r.changed = true;
}

void presenceTable::HoldStarted(peerKey k) {
  std::lock_guard guard(mu);
  ++records[k].heldPolls;
}

void presenceTable::HoldEnded(peerKey k) {
  std::lock_guard guard(mu);
  auto it = records.find(k);
  if (it != records.end() && it->second.heldPolls > 0) --it->second.heldPolls;
}

std::optional<keyReuse> presenceTable::Registered(peerKey k, std::string_view remoteAddr,
                                                  bool keysReplaced) {
  std::string host = AddrHost(remoteAddr);
  const std::int64_t now = clock.UnixSeconds();
  std::lock_guard guard(mu);
  record& r = records[k];
  r.saved.RegisteredAt = now;
  r.saved.RegisteredFrom = host;
  r.changed = true;
  if (!keysReplaced) return std::nullopt;
  // The node that held the keys is the last one seen from another address than this request's:
  // the record's own address when this request was not recorded, else the one before it.
  std::int64_t at = 0;
  const std::string* from = nullptr;
  if (!r.saved.SeenFrom.empty() && r.saved.SeenFrom != host) {
    at = r.saved.LastSeenAt;
    from = &r.saved.SeenFrom;
  } else if (!r.otherSeenFrom.empty() && r.otherSeenFrom != host) {
    at = r.otherSeenAt;
    from = &r.otherSeenFrom;
  }
  if (from == nullptr || at == 0 || now - at > onlineWithin) return std::nullopt;
  r.saved.ReplacedAt = now;
  r.saved.ReplacedFrom = *from;
  r.saved.ReplacedBy = host;
  return keyReuse{.At = now, .From = r.saved.ReplacedFrom, .By = std::move(host)};
}

presenceRecord presenceTable::copyOf(const record& r) {
  return presenceRecord{.saved = r.saved, .heldPolls = r.heldPolls};
}

std::optional<presenceRecord> presenceTable::Get(peerKey k) const {
  std::lock_guard guard(mu);
  auto it = records.find(k);
  if (it == records.end()) return std::nullopt;
  presenceRecord out = copyOf(it->second);
  out.saved.NetworkID = k.NetworkID;
  out.saved.PeerIP = k.PeerIP;
  return out;
}

std::map<std::uint8_t, presenceRecord> presenceTable::Network(std::int64_t networkID) const {
  std::map<std::uint8_t, presenceRecord> out;
  std::lock_guard guard(mu);
  // At most 256 peers per network, but the map holds every network's: a page costs one pass.
  for (const auto& [k, r] : records) {
    if (k.NetworkID != networkID) continue;
    presenceRecord& c = out[k.PeerIP] = copyOf(r);
    c.saved.NetworkID = k.NetworkID;
    c.saved.PeerIP = k.PeerIP;
  }
  return out;
}

bool presenceTable::Online(const presenceRecord& r) const {
  if (r.heldPolls > 0) return true;
  return r.saved.LastSeenAt != 0 && clock.UnixSeconds() - r.saved.LastSeenAt <= onlineWithin;
}

void presenceTable::Remove(peerKey k) {
  std::lock_guard guard(mu);
  records.erase(k);
}

void presenceTable::RemoveNetwork(std::int64_t networkID) {
  std::lock_guard guard(mu);
  std::erase_if(records, [&](const auto& kv) { return kv.first.NetworkID == networkID; });
}

void presenceTable::Load(const std::vector<db::Presence>& rows) {
  std::lock_guard guard(mu);
  for (const db::Presence& row : rows) {
    auto [it, fresh] = records.try_emplace(peerKey{row.NetworkID, row.PeerIP});
    if (fresh) it->second.saved = row;
  }
}

std::vector<db::Presence> presenceTable::Changed() {
  std::vector<db::Presence> out;
  std::lock_guard guard(mu);
  for (auto& [k, r] : records) {
    if (!r.changed) continue;
    r.changed = false;
    out.push_back(r.saved);
    out.back().NetworkID = k.NetworkID;
    out.back().PeerIP = k.PeerIP;
  }
  return out;
}

void presenceTable::Unsaved(const std::vector<db::Presence>& rows) {
  std::lock_guard guard(mu);
  for (const db::Presence& row : rows) {
    auto it = records.find(peerKey{row.NetworkID, row.PeerIP});
    if (it != records.end()) it->second.changed = true;
  }
}

std::size_t presenceTable::Size() const {
  std::lock_guard guard(mu);
  return records.size();
}

}  // namespace hub
