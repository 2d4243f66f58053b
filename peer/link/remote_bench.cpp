// A slot's packet path against the bare cipher call it wraps, for 1200-byte IP packets (the
// interface MTU): SendDataTo (snapshot, counter, seal, SendUDP under its lock, into a socket
// that only counts) against dataCipher::Encrypt, and HandlePacket (snapshot, open, replay
// window, TUN write into a device that only counts) against dataCipher::Decrypt of the same
// datagrams. Relaying, forwarding and control sends are measured too, for their allocations.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "bench/alloc_counter.hpp"
#include "bench/registry.hpp"
#include "lib/base/log.hpp"
#include "peer/link/globals.hpp"
#include "peer/link/remote.hpp"
#include "peer/wire/cipher.hpp"
#include "peer/wire/control.hpp"

namespace {

constexpr std::size_t packetSize = 1200;
constexpr std::uint8_t localIP = 5;
constexpr std::uint8_t peerIP = 9;
constexpr std::uint8_t relayIP = 2;

using packetBuffer = std::array<std::uint8_t, peer::bufferSize>;

// countingConn and countingTun take what they are given and only count it. SendUDP holds the
// node's send lock around WriteTo; the UDP reader is the TUN's only writer.
class countingConn final : public peer::udpConn {
 public:
  peer::sendResult WriteTo(std::span<const std::uint8_t> b, lib::AddrPort) override {
    ++count;
    return {b.size(), {}};
  }
  std::uint64_t count = 0;
};

class countingTun final : public peer::tunDevice {
 public:
  lib::Result<std::size_t> Read(std::span<std::uint8_t>) override { return std::size_t{0}; }
  lib::Error Write(std::span<const std::uint8_t>) override {
    ++count;
    return {};
  }
  lib::Error Close() override { return {}; }
  std::uint64_t count = 0;
};

std::shared_ptr<const peer::dataCipher> cipherFor(std::uint8_t ip) {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(ip * 31 + i);
  return peer::newDataCipherFromKey(k);
}

// benchNode is node 5 with an up, direct link to peer 9 and one to the relay peer 2.
struct benchNode {
  benchNode() : previousSink(lib::SetLogSink([](std::string_view) {})) {
    keys = peer::generateKeys();
    peerKeys = peer::generateKeys();
    peer::LocalConfig lc;
    lc.LocalPeerIP = localIP;
    lc.Network = m::Bytes{10, 9, 8, 0};
    lc.PrivKey = m::Bytes(std::span<const std::uint8_t>(keys.PrivKey));
    g = peer::NewGlobals(storage, lc, 1, {}, conn, tun, clock);
    slot(peerIP).updateConf(upConf(peerIP, *lib::AddrPort::Parse("192.0.2.9:5009"), false));
    slot(relayIP).updateConf(upConf(relayIP, *lib::AddrPort::Parse("198.51.100.2:5002"), true));
  }

  peer::remoteConfig upConf(std::uint8_t ip, lib::AddrPort addr, bool relay) {
    return {.Up = true,
            .Direct = addr.IsValid(),
            .DirectAddr = addr,
            .ControlCipher = *peer::newControlCipher(keys.PrivKey, peerKeys.PubKey),
            .DataCipher = cipherFor(ip),
            .Peer = std::make_shared<const m::Peer>(
                m::Peer{.PeerIP = ip, .Name = "bench", .Relay = relay})};
  }
  peer::Remote& slot(std::uint8_t ip) { return *(*g.RemotePeers)[ip].load(); }

  ~benchNode() { lib::SetLogSink(std::move(previousSink)); }
  benchNode(const benchNode&) = delete;
  benchNode& operator=(const benchNode&) = delete;

  lib::LogSink previousSink;  // the relay handler's lines stay out of the report
  peer::cryptoKeys keys;
  peer::cryptoKeys peerKeys;
  lib::FakeClock clock;
  countingConn conn;
  countingTun tun;
  peer::globalsStorage storage;
  peer::Globals g;
};

void fillPacket(std::span<std::uint8_t> p) {
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i);
}

// fillPacketFrom makes p an IPv4 packet that peer source of the network 10.9.8.0/24 sends: the
// receive path passes only those to the TUN.
void fillPacketFrom(std::span<std::uint8_t> p, std::uint8_t source) {
  fillPacket(p);
  p[0] = 0x45;
  p[12] = 10, p[13] = 9, p[14] = 8, p[15] = source;
}

// ----- sending -----

// sendLoop sends one packet to peer 9 per iteration, after a first one that must reach the
// socket.
void sendLoop(benchmark::State& state, benchNode& nd) {
  peer::Remote& r = nd.slot(peerIP);
  packetBuffer buf;
  fillPacket(std::span(buf).first(packetSize));
  r.SendDataTo(buf, packetSize);
  if (nd.conn.count != 1) {
    state.SkipWithError("SendDataTo sent nothing");
    return;
  }
  bench::allocCounter allocs;
  for (auto _ : state) {
    r.SendDataTo(buf, packetSize);
    benchmark::ClobberMemory();
  }
  allocs.Report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packetSize));
}

void BM_RemoteSendDataTo(benchmark::State& state) {
  benchNode nd;
  sendLoop(state, nd);
}

// BM_RemoteBareSeal is the seal that SendDataTo makes, with the same cipher and buffers.
void BM_RemoteBareSeal(benchmark::State& state) {
  const std::shared_ptr<const peer::dataCipher> c = cipherFor(peerIP);
  packetBuffer buf;
  fillPacket(std::span(buf).first(packetSize));
  peer::Header h{.StreamID = peer::dataStreamID, .SourceIP = localIP, .DestIP = peerIP};
  bench::allocCounter allocs;
  for (auto _ : state) {
    ++h.Counter;
    std::span<std::uint8_t> sealed =
        c->Encrypt(h, std::span(buf).first(packetSize), std::span(buf).subspan(packetSize));
    benchmark::DoNotOptimize(sealed.data());
    benchmark::ClobberMemory();
  }
  allocs.Report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packetSize));
}

// BM_RemoteSendDataToRelayed seals twice: for the peer, then for the relay.
void BM_RemoteSendDataToRelayed(benchmark::State& state) {
  benchNode nd;
  nd.slot(peerIP).updateConf(nd.upConf(peerIP, {}, false));
  sendLoop(state, nd);
}

void BM_RemoteSendControl(benchmark::State& state) {
  benchNode nd;
  peer::Remote& r = nd.slot(peerIP);
  const std::shared_ptr<const peer::remoteConfig> c = r.conf();
  packetBuffer buf{};
  const std::size_t n = peer::packetSyn{.TraceID = 1}.Marshal(buf).size();
  bench::allocCounter allocs;
  for (auto _ : state) {
    r.sendControl(*c, buf, n);
    benchmark::ClobberMemory();
  }
  allocs.Report(state);
}

// ----- receiving -----

// datagramBatch holds datagrams sealed by peer `from` for `dest`, each at the start of a room
// big enough for its plaintext behind it, and seals new ones with higher counters on demand.
// The batch is small enough to stay in cache, as a socket buffer being read does.
class datagramBatch {
 public:
  static constexpr std::size_t count = 256;
  static constexpr std::size_t stride = 2560;

  datagramBatch(std::shared_ptr<const peer::dataCipher> c, std::uint8_t from, std::uint8_t dest)
      : cipher(std::move(c)), store(count * stride), headers(count), source(from), destIP(dest) {
    refill();
  }

  // refill seals the next count datagrams.
  void refill() {
    std::array<std::uint8_t, packetSize> plain;
    fillPacketFrom(plain, source);
    for (std::size_t i = 0; i < count; ++i) {
      headers[i] = {.StreamID = peer::dataStreamID,
                    .SourceIP = source,
                    .DestIP = destIP,
                    .Counter = ++counter};
      size = cipher->Encrypt(headers[i], plain, room(i)).size();
    }
  }
  std::span<std::uint8_t> room(std::size_t i) {
    return std::span(store).subspan(i * stride, stride);
  }

  std::shared_ptr<const peer::dataCipher> cipher;
  std::vector<std::uint8_t> store;
  std::vector<peer::Header> headers;
  std::size_t size = 0;  // of every datagram
  std::uint8_t source;
  std::uint8_t destIP;
  std::uint64_t counter = 0;
};

// receiveLoop hands the batch's datagrams to handle one per iteration, sealing a new batch
// outside the timed part whenever one is used up.
template <class Handle>
void receiveLoop(benchmark::State& state, datagramBatch& b, Handle handle) {
  std::size_t i = 0;
  bench::allocCounter allocs;
  for (auto _ : state) {
    if (i == datagramBatch::count) {
      state.PauseTiming();
      b.refill();
      i = 0;
      state.ResumeTiming();
    }
    handle(b.headers[i], b.room(i), b.size);
    ++i;
    benchmark::ClobberMemory();
  }
  allocs.Report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packetSize));
}

void BM_RemoteHandlePacket(benchmark::State& state) {
  benchNode nd;
  peer::Remote& r = nd.slot(peerIP);
  datagramBatch b(cipherFor(peerIP), peerIP, localIP);
  const lib::AddrPort from = *lib::AddrPort::Parse("192.0.2.9:5009");
  receiveLoop(state, b, [&](const peer::Header& h, std::span<std::uint8_t> buf, std::size_t n) {
    r.HandlePacket(h, from, buf, n);
  });
  if (nd.tun.count != static_cast<std::uint64_t>(state.iterations()))
    state.SkipWithError("not every datagram reached the TUN");
}

// BM_RemoteBareOpen is the open that HandlePacket makes, on the same datagrams and buffers.
void BM_RemoteBareOpen(benchmark::State& state) {
  datagramBatch b(cipherFor(peerIP), peerIP, localIP);
  const peer::dataCipher& c = *b.cipher;
  receiveLoop(state, b, [&](const peer::Header&, std::span<std::uint8_t> buf, std::size_t n) {
    peer::decryptResult r = c.Decrypt(buf.first(n), buf.subspan(n));
    benchmark::DoNotOptimize(r.ok());
  });
}

// BM_RemoteForward is the relay's receive path: open the outer layer from peer 2 and pass the
// inner datagram on to peer 9 unchanged.
void BM_RemoteForward(benchmark::State& state) {
  benchNode nd;
  nd.g.LocalRelay->store(true);  // only a relay forwards
  peer::Remote& r = nd.slot(relayIP);
  datagramBatch b(cipherFor(relayIP), relayIP, peerIP);
  const lib::AddrPort from = *lib::AddrPort::Parse("198.51.100.2:5002");
  receiveLoop(state, b, [&](const peer::Header& h, std::span<std::uint8_t> buf, std::size_t n) {
    r.HandlePacket(h, from, buf, n);
  });
  if (nd.conn.count != static_cast<std::uint64_t>(state.iterations()))
    state.SkipWithError("not every datagram was passed on");
}

ZARN_PACKET_BENCHMARK(BM_RemoteSendDataTo);
BENCHMARK(BM_RemoteBareSeal);
ZARN_PACKET_BENCHMARK(BM_RemoteHandlePacket);
BENCHMARK(BM_RemoteBareOpen);
ZARN_PACKET_BENCHMARK(BM_RemoteSendDataToRelayed);
ZARN_PACKET_BENCHMARK(BM_RemoteSendControl);
ZARN_PACKET_BENCHMARK(BM_RemoteForward);

ZARN_BENCHMARK_PAIR(BM_RemoteSendDataTo, BM_RemoteBareSeal);
ZARN_BENCHMARK_PAIR(BM_RemoteHandlePacket, BM_RemoteBareOpen);

}  // namespace
