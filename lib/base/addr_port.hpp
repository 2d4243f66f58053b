// The address-port value: an IPv4 or IPv6 address with a 16-bit port, compared by value. The
// zero value means "none". Plain trivially copyable values, so snapshots copy them freely.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace lib {

// Addr is an IPv4 or IPv6 address, or the zero value (no address). An IPv6 address may carry a
// zone, kept as the numeric scope id of the interface. IPv4 and IPv4-mapped IPv6 are different
// values; Unmap turns the second into the first.
class Addr {
 public:
  enum class Family : std::uint8_t { none, v4, v6 };

  constexpr Addr() = default;
  static constexpr Addr V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    Addr x;
    x.family = Family::v4;
    x.bytes[12] = a, x.bytes[13] = b, x.bytes[14] = c, x.bytes[15] = d;
    return x;
  }
  static Addr V4(std::span<const std::uint8_t, 4> b);
  static Addr V6(std::span<const std::uint8_t, 16> b, std::uint32_t zone = 0);
  // FromSlice takes 4 bytes as IPv4 and 16 bytes as IPv6 (kept in that form); any other length
  // yields no address.
  static std::optional<Addr> FromSlice(std::span<const std::uint8_t> b);
  // Parse reads dotted IPv4 ("192.0.2.1") or textual IPv6 ("2001:db8::1", "fe80::1%2").
  static std::optional<Addr> Parse(std::string_view s);

  constexpr bool IsValid() const { return family != Family::none; }
  constexpr bool Is4() const { return family == Family::v4; }
  constexpr bool Is6() const { return family == Family::v6; }
  // Is4In6 reports whether this is an IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // Unmap returns the IPv4 address of an IPv4-mapped IPv6 address, else the address unchanged.
  Addr Unmap() const;
  // IsPrivate reports an address of a private network: IPv4 (also IPv4-mapped) in 10.0.0.0/8,
  // 172.16.0.0/12 or 192.168.0.0/16 (RFC 1918), or IPv6 in fc00::/7 (RFC 4193).
  bool IsPrivate() const;
  // WithoutZone returns the address with its zone dropped.
  Addr WithoutZone() const;
  std::uint32_t Zone() const { return zone; }

  // As16 returns the 16-byte form: IPv4 in IPv4-mapped form; zeros for no address.
  std::array<std::uint8_t, 16> As16() const;
  // As4 returns the 4 bytes of an IPv4 or IPv4-mapped address.
  std::array<std::uint8_t, 4> As4() const;

  // String prints IPv4 dotted, IPv6 in its canonical short form, "invalid IP" for no address.
  std::string String() const;

  friend constexpr bool operator==(const Addr&, const Addr&) = default;
  friend constexpr auto operator<=>(const Addr&, const Addr&) = default;

 private:
  Family family = Family::none;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 lives in the last four bytes, the rest zero
  std::uint32_t zone = 0;
};

// AddrPort is an address and a port. It is valid exactly when its address is.
struct AddrPort {
  Addr addr;
  std::uint16_t port = 0;

  constexpr bool IsValid() const { return addr.IsValid(); }
  AddrPort Unmap() const { return {addr.Unmap(), port}; }
  // Parse reads "192.0.2.1:5000" or "[2001:db8::1]:5000".
  static std::optional<AddrPort> Parse(std::string_view s);
  // FromSockaddr reads an AF_INET or AF_INET6 socket address; other families give none.
  static AddrPort FromSockaddr(const sockaddr* sa, socklen_t len);
  // ToSockaddr writes the address in its own family and returns the length used; 0 for none.
  socklen_t ToSockaddr(sockaddr_storage& out) const;
  // ToSockaddr6 writes an AF_INET6 address (IPv4 in IPv4-mapped form), as a dual-stack socket
  // needs it; 0 for none.
  socklen_t ToSockaddr6(sockaddr_storage& out) const;

  // String prints "192.0.2.1:5000", "[2001:db8::1]:5000", or "invalid AddrPort" for none.
  std::string String() const;

  friend constexpr bool operator==(const AddrPort&, const AddrPort&) = default;
  friend constexpr auto operator<=>(const AddrPort&, const AddrPort&) = default;
};

}  // namespace lib

template <>
struct std::hash<lib::AddrPort> {
  std::size_t operator()(const lib::AddrPort& a) const noexcept;
};

template <>
struct fmt::formatter<lib::Addr> : fmt::formatter<std::string_view> {
  auto format(const lib::Addr& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.String(), ctx);
  }
};

template <>
struct fmt::formatter<lib::AddrPort> : fmt::formatter<std::string_view> {
  auto format(const lib::AddrPort& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.String(), ctx);
  }
};
