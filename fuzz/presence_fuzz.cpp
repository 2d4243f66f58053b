// What a node's request leaves in the hub's presence table: the client address and the
// User-Agent text. The first input byte picks the peer and whether the request registers new
// keys; the rest is split at the first NUL into address and agent. Beyond not crashing: the
// kept version is at most maxNodeVersionSize bytes of printable ASCII, and the record holds the
// address's host as AddrHost gives it and the version as NodeVersion gives it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hub/presence.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static hub::presenceTable table(lib::SystemClock());
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t nul = rest.find('\0');
  const std::string_view addr = rest.substr(0, nul);
  const std::string_view agent = nul == std::string_view::npos ? "" : rest.substr(nul + 1);

  const std::string version = hub::NodeVersion(agent);
  if (version.size() > hub::maxNodeVersionSize) std::abort();
  for (char c : version) {
    if (c < 0x21 || c > 0x7e) std::abort();
  }

  const hub::peerKey k{1, static_cast<std::uint8_t>(pick & 0x0f)};
  table.Seen(k, addr, agent);
  if (pick & 0x10) table.Registered(k, addr, (pick & 0x20) != 0);
  if (pick & 0x40) table.HoldStarted(k);
  if (pick & 0x80) table.HoldEnded(k);
  const std::optional<hub::presenceRecord> r = table.Get(k);
  if (!r || r->saved.SeenFrom != hub::AddrHost(addr) || r->saved.NodeVersion != version) {
    std::abort();
  }
  if (table.Size() > 16) std::abort();  // one record per peer
  return 0;
}
