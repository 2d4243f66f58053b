/*
 * Decides whether a proposed network may be used beside the networks the host already has.
 * readHostPrefixes gathers those from the interface list and the kernel's route text, checkNetwork
 * compares the candidate with them, and checkHostNetwork chains the two, so a failed interface
 * listing refuses the network. Nothing is kept between calls; the host is read afresh for each
 * check. Masks are applied to 32-bit words with the first octet highest, so addresses from both
 * sources are brought into that order first.
 */
#include "peer/io/host_net.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "lib/base/os.hpp"

namespace peer {
namespace {

std::uint32_t toU32(const std::array<std::uint8_t, 4>& a) {
  return (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) |
         a[3];
}

// Lengths outside 1-31 are answered without a shift, since shifting a 32-bit word by 32 or by a
// negative count is undefined. For 12, (1 << 20) - 1 is 0x000fffff and its complement 0xfff00000.
std::uint32_t maskOf(int bits) {
  return bits <= 0 ? 0 : bits >= 32 ? 0xffffffffu : ~((std::uint32_t{1} << (32 - bits)) - 1);
}

// privateRanges are the three blocks of addresses for private networks.
struct range {
  std::uint32_t addr;
  int bits;
};
constexpr range privateRanges[] = {{0x0a000000, 8}, {0xac100000, 12}, {0xc0a80000, 16}};

std::string prefixText(const std::array<std::uint8_t, 4>& a, int bits) {
  return fmt::format("{}.{}.{}.{}/{}", a[0], a[1], a[2], a[3], bits);
}

// Counts the leading ones and stops at the first zero: 0xffffff80 gives 25. Testing bits < 32
// first keeps the shift in range for a full mask.
int bitsOfMask(std::uint32_t mask) {
  int bits = 0;
  while (bits < 32 && (mask & (0x80000000u >> bits)) != 0) ++bits;
  return bits;
}

std::array<std::uint8_t, 4> fromU32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

}  // namespace

lib::Error checkNetwork(std::span<const std::uint8_t> network, std::span<const hostPrefix> used,
                        std::string_view ownIface) {
  if (network.size() != 4) {
    return lib::Errorf("Refused network of {} bytes: a network is 4 bytes", network.size());
  }
  const std::array<std::uint8_t, 4> net{network[0], network[1], network[2], 0};
  const std::uint32_t n = toU32(net);
  const std::string text = prefixText(net, 24);
  bool isPrivate = false;
  for (const range& r : privateRanges) {
    if ((n & maskOf(r.bits)) == r.addr) isPrivate = true;
  }
  if (!isPrivate) {
    return lib::Errorf(
        "Refused network {}: not a private network (10.0.0.0/8, 172.16.0.0/12 or "
        "192.168.0.0/16)",
        text);
  }
  for (const hostPrefix& p : used) {
    // A length of 0 has an all-zero mask and would collide with every candidate. The node's own
    // interface is skipped so that its own address and route do not refuse the network.
    if (p.bits <= 0 || p.iface == ownIface) continue;
    // Two prefixes overlap when they agree on the shorter one's bits.
    const std::uint32_t m = maskOf(std::min(p.bits, 24));
    if ((toU32(p.addr) & m) != (n & m)) continue;
    return lib::Errorf("Refused network {}: it overlaps {} on interface {}, which the host uses",
                       text, prefixText(p.addr, p.bits), p.iface);
  }
  return {};
}

std::vector<hostPrefix> parseRouteTable(std::string_view text) {
  // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT; addresses are the
  // kernel's 32-bit words in hexadecimal, in host byte order.
  std::vector<hostPrefix> out;
  bool header = true;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    // The first line is dropped whatever it holds, so text without a header would lose a route.
    if (std::exchange(header, false)) continue;
    std::vector<std::string_view> fields;
    while (!line.empty()) {
      const std::size_t start = line.find_first_not_of(" \t");
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const std::size_t end = line.find_first_of(" \t");
      fields.push_back(line.substr(0, end));
      line = end == std::string_view::npos ? std::string_view{} : line.substr(end);
    }
    // The mask is the eighth column, so a shorter line cannot be indexed below.
    if (fields.size() < 8) continue;
    std::uint32_t dest = 0;
    std::uint32_t mask = 0;
    const auto hex = [](std::string_view f, std::uint32_t& v) {
      auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), v, 16);
      return ec == std::errc() && p == f.data() + f.size();
    };
    if (!hex(fields[1], dest) || !hex(fields[7], mask)) continue;
    // Copying the word out of memory undoes the kernel's host-order printing. On a little-endian
    // host 0001A8C0 is stored as the bytes c0 a8 01 00, which is 192.168.1.0.
    std::uint8_t d[4];
    std::uint8_t mk[4];
    std::memcpy(d, &dest, 4);
    std::memcpy(mk, &mask, 4);
    const std::uint32_t maskBE = toU32({mk[0], mk[1], mk[2], mk[3]});
    out.push_back({.addr = {d[0], d[1], d[2], d[3]},
                   .bits = bitsOfMask(maskBE),
                   .iface = std::string(fields[0])});
  }
  return out;
}

lib::Result<std::vector<hostPrefix>> readHostPrefixes() {
  std::vector<hostPrefix> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return lib::Error::Wrap("failed to list interface addresses", lib::Errno(errno));
  }
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    sockaddr_in sin{};
    std::memcpy(&sin, a->ifa_addr, sizeof sin);
    const std::uint32_t addr = ntohl(sin.sin_addr.s_addr);
    // An address without a netmask counts as a single host.
    int bits = 32;
    if (a->ifa_netmask != nullptr) {
      sockaddr_in nm{};
      std::memcpy(&nm, a->ifa_netmask, sizeof nm);
      bits = bitsOfMask(ntohl(nm.sin_addr.s_addr));
    }
    // The name is copied because the list that owns it is freed after the loop.
    const std::string name = a->ifa_name != nullptr ? a->ifa_name : "";
    out.push_back({.addr = fromU32(addr & maskOf(bits)), .bits = bits, .iface = name});
    out.push_back({.addr = fromU32(addr), .bits = 32, .iface = name});
  }
  ::freeifaddrs(list);
  if (lib::Result<std::string> routes = lib::ReadFile("/proc/net/route"); routes.ok()) {
    for (hostPrefix& p : parseRouteTable(*routes)) out.push_back(std::move(p));
  }
  return out;
}

lib::Error checkHostNetwork(std::span<const std::uint8_t> network, std::string_view ownIface) {
  lib::Result<std::vector<hostPrefix>> used = readHostPrefixes();
  if (!used.ok()) return lib::Errorf("Refused network: {}", used.error());
  return checkNetwork(network, *used, ownIface);
}

}  // namespace peer
