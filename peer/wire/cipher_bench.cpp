// Sealing and opening on the packet path, each beside the bare library call on the same bytes in
// the same buffers: a 1200-byte IP packet (the interface MTU) with dataCipher against one
// pre-keyed OpenSSL AES-256-GCM context, a 194-byte control message (the largest) with
// controlCipher against libsodium's detached secretbox.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <memory>

#include "bench/alloc_counter.hpp"
#include "bench/registry.hpp"
#include "peer/wire/cipher.hpp"

namespace {

constexpr std::size_t dataSize = 1200;
constexpr std::size_t controlSize = 194;

// packetBuffer is a receive or send buffer of the node: the packet at the start, the area that
// sealing or opening writes into right behind it.
using packetBuffer = std::array<std::uint8_t, peer::bufferSize>;

const std::array<std::uint8_t, 32>& benchKey() {
  static const std::array<std::uint8_t, 32> key = [] {
    std::array<std::uint8_t, 32> k;
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return k;
  }();
  return key;
}

// The ciphers are shared by every benchmark thread, as a link's ciphers are by the node's tasks.
const peer::dataCipher& sharedDataCipher() {
  static const std::shared_ptr<const peer::dataCipher> c = peer::newDataCipherFromKey(benchKey());
  return *c;
}

const peer::controlCipher& sharedControlCipher() {
  static const std::shared_ptr<const peer::controlCipher> c = [] {
    const peer::cryptoKeys a = peer::generateKeys();
    const peer::cryptoKeys b = peer::generateKeys();
    return *peer::newControlCipher(a.PrivKey, b.PubKey);
  }();
  return *c;
}

void fillMessage(std::span<std::uint8_t> m) {
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(i);
}

// Every thread seals as a peer of its own, so no two threads share a nonce.
peer::Header headerFor(const benchmark::State& state, std::uint8_t streamID) {
  return {.StreamID = streamID,
          .SourceIP = static_cast<std::uint8_t>(10 + state.thread_index()),
          .DestIP = 200,
          .Counter = 1};
}

// A raw AES-256-GCM context keyed once with the benchmark key, for one thread.
struct rawGCM {
  explicit rawGCM(bool seal) {
    cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    ctx = EVP_CIPHER_CTX_new();
    ok = cipher != nullptr && ctx != nullptr &&
         EVP_CipherInit_ex2(ctx, cipher, benchKey().data(), nullptr, seal ? 1 : 0, nullptr) == 1;
  }
  ~rawGCM() {
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
  }
  rawGCM(const rawGCM&) = delete;
  rawGCM& operator=(const rawGCM&) = delete;

  EVP_CIPHER* cipher = nullptr;
  EVP_CIPHER_CTX* ctx = nullptr;
  bool ok = false;
};

// rawGCMSeal seals m with nonce into ct, tag behind it, as the packet path does.
bool rawGCMSeal(EVP_CIPHER_CTX* ctx, const std::uint8_t* nonce, std::span<const std::uint8_t> m,
                std::uint8_t* ct) {
  int len = 0;
  int last = 0;
  return EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr) == 1 &&
         EVP_EncryptUpdate(ctx, ct, &len, m.data(), static_cast<int>(m.size())) == 1 &&
         EVP_EncryptFinal_ex(ctx, ct + len, &last) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, ct + m.size()) == 1;
}

bool rawGCMOpen(EVP_CIPHER_CTX* ctx, const std::uint8_t* nonce, std::uint8_t* ct, std::size_t n,
                std::uint8_t* out) {
  int len = 0;
  int last = 0;
  return EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr) == 1 &&
         EVP_DecryptUpdate(ctx, out, &len, ct, static_cast<int>(n)) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, ct + n) == 1 &&
         EVP_DecryptFinal_ex(ctx, out + len, &last) == 1;
}

// benchSeal seals a size-byte message with cipher c into the buffer's spare room behind it, as
// the packet path does, raising the counter for every packet.
template <class Cipher>
void benchSeal(benchmark::State& state, const Cipher& c, std::uint8_t streamID, std::size_t size) {
  packetBuffer buf;
  std::span<std::uint8_t> message = std::span(buf).first(size);
  std::span<std::uint8_t> spare = std::span(buf).subspan(size);
  fillMessage(message);
  peer::Header h = headerFor(state, streamID);
  if (c.Encrypt(h, message, spare).empty()) {
    state.SkipWithError("seal failed");
    return;
  }
  bench::allocCounter allocs;
  for (auto _ : state) {
    ++h.Counter;
    std::span<std::uint8_t> sealed = c.Encrypt(h, message, spare);
    benchmark::DoNotOptimize(sealed.data());
    benchmark::ClobberMemory();
  }
  allocs.Report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// benchOpen opens one sealed size-byte message over and over into the spare room behind the
// datagram, as the receive path does.
template <class Cipher>
void benchOpen(benchmark::State& state, const Cipher& c, std::uint8_t streamID, std::size_t size) {
  packetBuffer buf;
  packetBuffer plain;
  fillMessage(std::span(plain).first(size));
  std::span<std::uint8_t> datagram =
      c.Encrypt(headerFor(state, streamID), std::span(plain).first(size), buf);
  std::span<std::uint8_t> spare = std::span(buf).subspan(datagram.size());
  if (peer::decryptResult r = c.Decrypt(datagram, spare); !r.ok() || r.Allocated()) {
    state.SkipWithError("open failed");
    return;
  }
  bench::allocCounter allocs;
  for (auto _ : state) {
    peer::decryptResult r = c.Decrypt(datagram, spare);
    benchmark::DoNotOptimize(r.ok());
    benchmark::ClobberMemory();
  }
  allocs.Report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// ----- data: dataCipher against raw OpenSSL -----

void BM_DataSeal(benchmark::State& state) {
  benchSeal(state, sharedDataCipher(), peer::dataStreamID, dataSize);
}

void BM_RawGCMSeal(benchmark::State& state) {
  rawGCM raw(true);
  packetBuffer buf;
  std::span<std::uint8_t> packet = std::span(buf).first(dataSize);
  std::uint8_t* out = buf.data() + dataSize;
  fillMessage(packet);
  peer::Header h = headerFor(state, peer::dataStreamID);
  h.Marshal(std::span(out, peer::headerSize));
  if (!raw.ok || !rawGCMSeal(raw.ctx, out, packet, out + peer::headerSize)) {
    state.SkipWithError("raw seal failed");
    return;
  }
  bench::allocCounter allocs;
  for (auto _ : state) {
    peer::putUint64(out + 4, ++h.Counter);
    benchmark::DoNotOptimize(rawGCMSeal(raw.ctx, out, packet, out + peer::headerSize));
    benchmark::ClobberMemory();
  }
  allocs.Report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * dataSize));
}

void BM_DataOpen(benchmark::State& state) {
  benchOpen(state, sharedDataCipher(), peer::dataStreamID, dataSize);
}

void BM_RawGCMOpen(benchmark::State& state) {
  rawGCM raw(false);
  packetBuffer buf;
  packetBuffer plain;
  fillMessage(std::span(plain).first(dataSize));
  std::span<std::uint8_t> datagram = sharedDataCipher().Encrypt(
      headerFor(state, peer::dataStreamID), std::span(plain).first(dataSize), buf);
  std::uint8_t* out = buf.data() + datagram.size();
  if (!raw.ok ||
      !rawGCMOpen(raw.ctx, datagram.data(), datagram.data() + peer::headerSize, dataSize, out)) {
    state.SkipWithError("raw open failed");
    return;
  }
  bench::allocCounter allocs;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        rawGCMOpen(raw.ctx, datagram.data(), datagram.data() + peer::headerSize, dataSize, out));
    benchmark::ClobberMemory();
  }
  allocs.Report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * dataSize));
}

// ----- control: controlCipher against raw libsodium -----

void BM_ControlSeal(benchmark::State& state) {
  benchSeal(state, sharedControlCipher(), peer::controlStreamID, controlSize);
}

void BM_RawSecretboxSeal(benchmark::State& state) {
  const std::uint8_t* key = sharedControlCipher().SharedKey().data();
  packetBuffer buf{};
  std::span<std::uint8_t> message = std::span(buf).first(controlSize);
  std::uint8_t* out = buf.data() + controlSize;  // the nonce, then tag, then ciphertext
  fillMessage(message);
  peer::Header h = headerFor(state, peer::controlStreamID);
  h.Marshal(std::span(out, peer::headerSize));
  bench::allocCounter allocs;
  for (auto _ : state) {
    peer::putUint64(out + 4, ++h.Counter);
    benchmark::DoNotOptimize(
        crypto_secretbox_detached(out + 40, out + 24, message.data(), controlSize, out, key));
    benchmark::ClobberMemory();
  }
  allocs.Report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * controlSize));
}

void BM_ControlOpen(benchmark::State& state) {
  benchOpen(state, sharedControlCipher(), peer::controlStreamID, controlSize);
}

void BM_RawSecretboxOpen(benchmark::State& state) {
  const peer::controlCipher& c = sharedControlCipher();
  packetBuffer buf;
  packetBuffer plain;
  fillMessage(std::span(plain).first(controlSize));
  std::span<std::uint8_t> datagram =
      c.Encrypt(headerFor(state, peer::controlStreamID), std::span(plain).first(controlSize), buf);
  std::uint8_t* out = buf.data() + datagram.size();
  const std::uint8_t* key = c.SharedKey().data();
  bench::allocCounter allocs;
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_secretbox_open_detached(
        out, datagram.data() + 40, datagram.data() + 24, controlSize, datagram.data(), key));
    benchmark::ClobberMemory();
  }
  allocs.Report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * controlSize));
}

// Four threads on one data cipher show what claiming a context from its pool costs when the
// node's tasks seal and open with one link's cipher at the same time.
ZARN_PACKET_BENCHMARK(BM_DataSeal)->Threads(1)->Threads(4);
BENCHMARK(BM_RawGCMSeal)->Threads(1)->Threads(4);
ZARN_PACKET_BENCHMARK(BM_DataOpen)->Threads(1)->Threads(4);
BENCHMARK(BM_RawGCMOpen)->Threads(1)->Threads(4);
ZARN_PACKET_BENCHMARK(BM_ControlSeal);
BENCHMARK(BM_RawSecretboxSeal);
ZARN_PACKET_BENCHMARK(BM_ControlOpen);
BENCHMARK(BM_RawSecretboxOpen);

ZARN_BENCHMARK_PAIR(BM_DataSeal, BM_RawGCMSeal);
ZARN_BENCHMARK_PAIR(BM_DataOpen, BM_RawGCMOpen);
ZARN_BENCHMARK_PAIR(BM_ControlSeal, BM_RawSecretboxSeal);
ZARN_BENCHMARK_PAIR(BM_ControlOpen, BM_RawSecretboxOpen);

}  // namespace
