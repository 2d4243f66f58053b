// Control payloads as the UDP reader hands them to parseControlMsg after opening. Beyond not
// crashing: a message that parses marshals to a payload that parses to the same message.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <variant>

#include "lib/base/addr_port.hpp"
#include "peer/wire/control.hpp"
#include "peer/wire/header.hpp"

namespace {

template <class P>
void checkRoundTrip(const P& p, const peer::controlMsg& msg) {
  std::array<std::uint8_t, peer::bufferSize> buf{};
  const std::span<const std::uint8_t> wire = p.Marshal(buf);
  const auto again = peer::parseControlMsg(msg.SrcIP, msg.SrcAddr, wire);
  if (again.err || !again.value || *again.value != msg) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> payload(data, size);
  const lib::AddrPort from = lib::AddrPort::Parse("192.0.2.7:4500").value_or(lib::AddrPort{});
  const auto r = peer::parseControlMsg(9, from, payload);
  if (r.err || !r.value) return 0;
  const peer::controlMsg& msg = *r.value;
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, peer::packetLocalDiscovery>) {
          std::abort();  // the parser never makes one
        } else {
          checkRoundTrip(p, msg);
        }
      },
      msg.Packet);
  return 0;
}
