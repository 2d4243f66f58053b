/*
 * Packs the four control messages into a caller's buffer and parses them back. Each Marshal chains
 * writer calls, type byte first, and the matching parser chains reader calls in the same order, so
 * the two chains together define the byte layout. Incoming payloads enter through parseControlMsg,
 * which picks a parser by the first byte and joins its result with the sender's details. Two
 * helpers then reduce a received address array to its usable prefix, with or without repeats.
 */
#include "peer/wire/control.hpp"

#include <algorithm>

#include "peer/wire/errors.hpp"

namespace peer {

namespace {

// afterType returns the reader over the fields behind the type byte. An empty payload has no
// type byte, and so no room for any field.
binReader afterType(std::span<const std::uint8_t> payload) {
  // subspan(1) on an empty span is undefined behaviour, so an empty payload is passed on as it is.
  binReader r = newBinReader(payload.empty() ? payload : payload.subspan(1));
  if (payload.empty()) (void)r.hasBytes(1);  // records errMalformedPacket
  return r;
}

}  // namespace

std::span<const std::uint8_t> packetInit::Marshal(std::span<std::uint8_t> buf) const {
  return newBinWriter(buf)
      .Byte(packetTypeInit)
      .Uint64(TraceID)
      .Bool(Direct)
      .Uint64(Version)
      .Build();
}

std::span<const std::uint8_t> packetSyn::Marshal(std::span<std::uint8_t> buf) const {
  // The fields carry no tags or lengths, so changing this order means changing parsePacketSyn too.
  // The sizes add up to packetSynSize: 1 + 8 + 32 + 1 + 152 = 194.
  return newBinWriter(buf)
      .Byte(packetTypeSyn)
      .Uint64(TraceID)
      .SharedKey(SharedKey)
      .Bool(Direct)
      .AddrPort8(PossibleAddrs)
      .Build();
}

std::span<const std::uint8_t> packetAck::Marshal(std::span<std::uint8_t> buf) const {
  return newBinWriter(buf)
      .Byte(packetTypeAck)
      .Uint64(TraceID)
      .AddrPort(ToAddr)
      .AddrPort8(PossibleAddrs)
      .Build();
}

std::span<const std::uint8_t> packetProbe::Marshal(std::span<std::uint8_t> buf) const {
  return newBinWriter(buf).Byte(packetTypeProbe).Uint64(TraceID).Build();
}

parseResult<packetInit> parsePacketInit(std::span<const std::uint8_t> payload) {
  packetInit p;
  lib::Error err = afterType(payload).Uint64(p.TraceID).Bool(p.Direct).Uint64(p.Version).Error();
  return {p, err};
}

parseResult<packetSyn> parsePacketSyn(std::span<const std::uint8_t> payload) {
  packetSyn p;
  lib::Error err = afterType(payload)
                       .Uint64(p.TraceID)
                       .SharedKey(p.SharedKey)
                       .Bool(p.Direct)
                       .AddrPort8(p.PossibleAddrs)
                       .Error();
  return {p, err};
}

parseResult<packetAck> parsePacketAck(std::span<const std::uint8_t> payload) {
  packetAck p;
  lib::Error err =
      afterType(payload).Uint64(p.TraceID).AddrPort(p.ToAddr).AddrPort8(p.PossibleAddrs).Error();
  return {p, err};
}

parseResult<packetProbe> parsePacketProbe(std::span<const std::uint8_t> payload) {
  packetProbe p;
  lib::Error err = afterType(payload).Uint64(p.TraceID).Error();
  return {p, err};
}

parseResult<std::optional<controlMsg>> parseControlMsg(std::uint8_t srcIP, lib::AddrPort srcAddr,
                                                       std::span<const std::uint8_t> payload) {
  // Must come before the switch, which reads payload[0].
  if (payload.empty()) return {std::nullopt, errMalformedPacket};

  // A message of a known type is returned even when it is short, filled up to the first missing
  // field; the caller drops it on the error.
  auto wrap = [&](auto parsed) -> parseResult<std::optional<controlMsg>> {
    // The type of parsed.value selects the controlPacket alternative, so one lambda serves all
    // four parsers.
    return {controlMsg{srcIP, srcAddr.Unmap(), parsed.value}, parsed.err};
  };
  switch (payload[0]) {
    case packetTypeSyn:
      return wrap(parsePacketSyn(payload));
    case packetTypeInit:
      return wrap(parsePacketInit(payload));
    case packetTypeAck:
      return wrap(parsePacketAck(payload));
    case packetTypeProbe:
      return wrap(parsePacketProbe(payload));
    default:  // 0, the reserved packetTypeAddrDiscovery, and everything above
      return {std::nullopt, errUnknownPacketType};
  }
}

std::span<const lib::AddrPort> possibleAddrsList(const possibleAddrs& addrs) {
  // An invalid entry ends the list, even if valid ones follow: {A, empty, B} yields just A. With
  // no empty entry, find_if returns end() and the whole array is used.
  auto firstEmpty =
      std::find_if(addrs.begin(), addrs.end(), [](const lib::AddrPort& a) { return !a.IsValid(); });
  return std::span<const lib::AddrPort>(addrs.begin(), firstEmpty);
}

distinctAddrList distinctAddrs(const possibleAddrs& addrs) {
  distinctAddrList out;
  for (const lib::AddrPort& a : possibleAddrsList(addrs)) {
    // A linear search is enough for at most addrPort8Count entries, and out.n can't overrun
    // because the input array has the same capacity. For {A, B, A, empty, C} the result is A, B
    // with n = 2.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.addrs[out.n++] = a;
  }
  return out;
}

}  // namespace peer
