/*
 * Parses, classifies and prints IP addresses and address:port pairs, converts them to and from
 * socket addresses, and hashes the pairs. An Addr holds both families in one 16-byte array: an
 * IPv4 address is read from bytes 12 to 15, the same place where an IPv4-mapped IPv6 address
 * carries it, and family tells the two apart. Text that does not parse gives nullopt, while an
 * unusable socket address gives a default AddrPort. Parsing a pair goes through Addr::Parse, and
 * converting one to a socket address goes through As4 or As16.
 */
#include "lib/base/addr_port.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace lib {
namespace {

constexpr std::array<std::uint8_t, 12> v4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Takes digits only, with no sign or space. Ten digits are enough for 4294967295 and cannot
// overflow the 64-bit sum, so the range check can wait until the end. Leading zeros pass here;
// parseV4 refuses them itself.
std::optional<std::uint32_t> parseDecimal(std::string_view s, std::uint32_t max) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// parseV4 accepts exactly four decimal fields of 0-255 without leading zeros, so that
// "010.1.1.1" is not silently read as octal or decimal.
std::optional<Addr> parseV4(std::string_view s) {
  std::array<std::uint8_t, 4> b{};
  for (int i = 0; i < 4; ++i) {
    std::size_t dot = s.find('.');
    std::string_view field = i < 3 ? s.substr(0, dot) : s;
    // The first three fields need a dot after them and the last must have none: 1.2.3 fails at i =
    // 2, and 1.2.3.4.5 at i = 3 with 4.5 left.
    if ((i < 3 && dot == std::string_view::npos) || (i == 3 && s.find('.') != s.npos)) {
      return std::nullopt;
    }
    if (field.size() > 1 && field[0] == '0') return std::nullopt;
    auto v = parseDecimal(field, 255);
    if (!v) return std::nullopt;
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*v);
    if (i < 3) s.remove_prefix(dot + 1);
  }
  return Addr::V4(b);
}

}  // namespace

Addr Addr::V4(std::span<const std::uint8_t, 4> b) { return V4(b[0], b[1], b[2], b[3]); }

Addr Addr::V6(std::span<const std::uint8_t, 16> b, std::uint32_t zone) {
  Addr x;
  x.family = Family::v6;
  std::copy(b.begin(), b.end(), x.bytes.begin());
  x.zone = zone;
  return x;
}

std::optional<Addr> Addr::FromSlice(std::span<const std::uint8_t> b) {
  if (b.size() == 4) return V4(b.first<4>());
  if (b.size() == 16) return V6(b.first<16>());
  return std::nullopt;
}

std::optional<Addr> Addr::Parse(std::string_view s) {
  if (s.find(':') == std::string_view::npos) return parseV4(s);
  std::uint32_t zoneID = 0;
  if (std::size_t pct = s.find('%'); pct != std::string_view::npos) {
    // Zones are numbers only: fe80::1%2 gives zone 2, fe80::1%eth0 gives nullopt.
    auto z = parseDecimal(s.substr(pct + 1), UINT32_MAX);
    if (!z) return std::nullopt;
    zoneID = *z;
    s = s.substr(0, pct);
  }
  // Leaves room for the NUL that inet_pton needs, as a string_view does not promise one.
  if (s.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char text[INET6_ADDRSTRLEN];
  std::memcpy(text, s.data(), s.size());
  text[s.size()] = '\0';
  std::array<std::uint8_t, 16> b{};
  if (::inet_pton(AF_INET6, text, b.data()) != 1) return std::nullopt;
  return V6(b, zoneID);
}

bool Addr::Is4In6() const {
  return family == Family::v6 &&
         std::equal(v4InV6Prefix.begin(), v4InV6Prefix.end(), bytes.begin());
}

Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  return V4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

bool Addr::IsPrivate() const {
  const Addr u = Unmap();
  if (u.Is4()) {
    // The mask keeps 172.16 to 172.31: 31 & 0xF0 is 16, but 32 & 0xF0 is 32. For IPv6, clearing
    // the lowest bit of the first byte accepts both fc and fd.
    const std::uint8_t a = u.bytes[12], b = u.bytes[13];
    return a == 10 || (a == 172 && (b & 0xF0) == 16) || (a == 192 && b == 168);
  }
  return u.Is6() && (u.bytes[0] & 0xFE) == 0xFC;
}

Addr Addr::WithoutZone() const {
  Addr x = *this;
  x.zone = 0;
  return x;
}

std::array<std::uint8_t, 16> Addr::As16() const {
  std::array<std::uint8_t, 16> out = bytes;
  if (family == Family::v4) std::copy(v4InV6Prefix.begin(), v4InV6Prefix.end(), out.begin());
  return out;
}

// Meaningful for IPv4 and mapped addresses; for other IPv6 addresses these are just the last four
// bytes.
std::array<std::uint8_t, 4> Addr::As4() const {
  return {bytes[12], bytes[13], bytes[14], bytes[15]};
}

std::string Addr::String() const {
  switch (family) {
    case Family::none:
      return "invalid IP";
    case Family::v4:
      return fmt::format("{}.{}.{}.{}", bytes[12], bytes[13], bytes[14], bytes[15]);
    case Family::v6:
      break;
  }
  std::string out;
  if (Is4In6()) {
    out = fmt::format("::ffff:{}.{}.{}.{}", bytes[12], bytes[13], bytes[14], bytes[15]);
  } else {
    // Canonical form: lower-case hex groups, the first longest run of two or more zero groups
    // written as "::".
    std::array<std::uint16_t, 8> g{};
    for (std::size_t i = 0; i < 8; ++i) {
      g[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    }
    int bestStart = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
      if (g[static_cast<std::size_t>(i)] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && g[static_cast<std::size_t>(j)] == 0) ++j;
      // The strict comparison keeps the first of equal runs, and a lone zero group is printed as
      // 0. Groups 1 0 0 2 0 0 0 3 pick start 4 and length 3, which prints 1:0:0:2::3.
      if (j - i > bestLen && j - i >= 2) bestStart = i, bestLen = j - i;
      i = j;
    }
    for (int i = 0; i < 8; ++i) {
      if (i == bestStart) {
        out += "::";
        i += bestLen - 1;
        continue;
      }
      if (!out.empty() && out.back() != ':') out += ':';
      out += fmt::format("{:x}", g[static_cast<std::size_t>(i)]);
    }
  }
  if (zone != 0) out += fmt::format("%{}", zone);
  return out;
}

std::optional<AddrPort> AddrPort::Parse(std::string_view s) {
  // The last colon separates the port, also in [::1]:80. For ::1:80 the host is ::1, which the
  // bracket rule below refuses.
  std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = s.substr(0, colon);
  auto port = parseDecimal(s.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  std::optional<Addr> a;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    a = Addr::Parse(host.substr(1, host.size() - 2));
    if (a && !a->Is6()) return std::nullopt;
  } else {
    a = Addr::Parse(host);
    if (a && !a->Is4()) return std::nullopt;  // IPv6 needs its brackets
  }
  if (!a) return std::nullopt;
  return AddrPort{*a, static_cast<std::uint16_t>(*port)};
}

AddrPort AddrPort::FromSockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    // Copied out rather than cast, because sa need not be aligned as a sockaddr_in. The address
    // bytes are already in network order; only the port is converted.
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &in.sin_addr, 4);
    return {Addr::V4(b), ntohs(in.sin_port)};
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    return {Addr::V6(b, in6.sin6_scope_id), ntohs(in6.sin6_port)};
  }
  return {};
}

socklen_t AddrPort::ToSockaddr(sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof out);
  if (addr.Is4()) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    auto b = addr.As4();
    std::memcpy(&in.sin_addr, b.data(), 4);
    std::memcpy(&out, &in, sizeof in);
    return sizeof in;
  }
  if (addr.Is6()) return ToSockaddr6(out);
  return 0;
}

socklen_t AddrPort::ToSockaddr6(sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof out);
  if (!addr.IsValid()) return 0;
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  // As16 gives an IPv4 address in its mapped form, so it fits an IPv6 socket address.
  auto b = addr.As16();
  std::memcpy(&in6.sin6_addr, b.data(), 16);
  in6.sin6_scope_id = addr.Zone();
  std::memcpy(&out, &in6, sizeof in6);
  return sizeof in6;
}

std::string AddrPort::String() const {
  if (!addr.IsValid()) return "invalid AddrPort";
  if (addr.Is4()) return fmt::format("{}:{}", addr.String(), port);
  return fmt::format("[{}]:{}", addr.String(), port);
}

}  // namespace lib

std::size_t std::hash<lib::AddrPort>::operator()(const lib::AddrPort& a) const noexcept {
  auto b = a.addr.As16();
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a over the value's parts
  auto mix = [&h](std::uint8_t x) { h = (h ^ x) * 1099511628211ull; };
  for (std::uint8_t x : b) mix(x);
  mix(static_cast<std::uint8_t>(a.addr.Is4()));
  mix(static_cast<std::uint8_t>(a.port)), mix(static_cast<std::uint8_t>(a.port >> 8));
  for (int i = 0; i < 4; ++i) mix(static_cast<std::uint8_t>(a.addr.Zone() >> (8 * i)));
  return static_cast<std::size_t>(h);
}
