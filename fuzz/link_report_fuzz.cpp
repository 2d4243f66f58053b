// The node's link report as the hub reads it (parseLinkReport). The input is the reporter's
// byte, 32 bytes telling which bytes have a peer row (bit b % 8 of byte b / 8), and the body.
// Beyond not crashing: an accepted report names each byte at most once, in ascending order,
// only bytes with a row other than 0, 255 and the reporter's, a relay only on an up relayed link
// and only one with a row, and an address only on an up direct link, one that parses.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hub/link_reports.hpp"
#include "lib/base/addr_port.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 33) return 0;
  const std::uint8_t reporter = data[0];
  std::array<bool, 256> inNetwork{};
  for (std::size_t b = 0; b < 256; ++b) inNetwork[b] = (data[1 + b / 8] >> (b % 8) & 1) != 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 33), size - 33);
  const auto report = hub::parseLinkReport(body, reporter, inNetwork);
  if (!report.ok()) return 0;
  if (body.size() > hub::maxLinkReportBytes) std::abort();
  int last = -1;
  for (const hub::linkEntry& e : report->Links) {
    if (e.IP <= last || e.IP == 0 || e.IP == 255 || e.IP == reporter || !inNetwork[e.IP]) {
      std::abort();
    }
    last = e.IP;
    if (e.Via && (!e.Up || e.Direct || !inNetwork[*e.Via])) std::abort();
    if (!e.Address.empty() && (!e.Up || !e.Direct || !lib::AddrPort::Parse(e.Address))) {
      std::abort();
    }
    if (!e.Up && e.Direct) std::abort();
  }
  return 0;
}
